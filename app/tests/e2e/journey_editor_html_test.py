"""Journey: a page whose source is an HTML file, edited and saved in the visual editor, then
the file changed on disk. The page waits to be built again, checked against the file read as
HTML (as the page shows it): the rebuilt page shows in the open editor and takes edits."""
import os

from editor_steps import BUILD_WAIT, SOON, EditorSteps, rebuild_notice
from fixture import EMAIL, Journey, main, wait_for

STALL = ("<!doctype html>\n"
         "<html>\n"
         "<head><title>Stall</title></head>\n"
         "<body>\n"
         "<h1>Market Stall</h1>\n"
         "<p>Open every week.</p>\n"
         "</body>\n"
         "</html>\n")
SAVED = STALL.replace("Market Stall<", "Market Stall Days<")
# Read as Markdown, the asterisks would be emphasis: the page built from this would never pass.
BY_HAND = SAVED.replace("Open every week.", "Open *every* week.")
ALL = BY_HAND.replace("week.</p>", "week. Rain or shine.</p>")

NOTICE = rebuild_notice("stall/index.html")
TEXTS = ("h1", "main p")


class EditorHtmlJourney(EditorSteps, Journey):
    def test_html_page_source_rebuilt_after_a_disk_edit(self):
        self.service.create_account()
        self.launch()
        self.start_watching()
        self.write_site_file("index.md", "# Market\n\nEvery Sunday.\n")
        self.write_site_file("stall/index.html", STALL)
        wait_for("the stall's page built from its HTML source",
                 lambda: "Open every week." in self.site_page("stall"), BUILD_WAIT)
        self.navigate("Visual Editor")
        self.wait_canvas_heading("Market")
        self.choose_in_tree("stall")
        self.wait_canvas_heading("Market Stall")

        # An edit of the heading saved, then the file changed on disk: the page is built again later.
        self.type_at_end("h1", " Days")
        self.save()
        local = os.path.join(self.site, "stall", "index.html")
        wait_for("the saved edit in the folder", lambda: open(local).read() == SAVED)
        wait_for("the saved edit on the service's page", lambda: "Market Stall Days" in self.site_page("stall"))
        self.write_site_file("stall/index.html", BY_HAND)
        self.wait_text(NOTICE, SOON)
        self.assertEqual(self.canvas_texts(*TEXTS), ["Market Stall Days", "Open every week."])
        self.assertTrue(self.covered())
        wait_for("the disk's text in the source pane", lambda: "*every*" in (self.source_text() or ""), SOON)
        self.assertTrue(self.source_read_only())
        self.shot("editor-html-waiting")

        # The folder asks for a build only for Markdown edits it cannot forward and for changes of
        # its make-up: a page added elsewhere brings the build.
        self.write_site_file("about.md", "# About\n\nWho we are.\n")

        # Built again: the page shows the file's text, and the wait ends.
        wait_for("the rebuilt page in the canvas",
                 lambda: self.canvas_texts(*TEXTS) == ["Market Stall Days", "Open *every* week."], BUILD_WAIT)
        self.wait_no_text("is being rebuilt")
        self.assertFalse(self.covered())
        wait_for("the rebuilt page's file in the source pane", lambda: self.source_text() == BY_HAND, SOON)

        # The rebuilt page takes an edit, written into the HTML source.
        self.type_at_end("main p", " Rain or shine.", leave_to="h1")
        self.save()
        wait_for("the last edit in the folder", lambda: open(local).read() == ALL)
        wait_for("the last edit on the service's page", lambda: "Rain or shine." in self.site_page("stall"))
        self.assertEqual(self.service("file", EMAIL, "/stall/index.html"), ALL)


if __name__ == "__main__":
    main()
