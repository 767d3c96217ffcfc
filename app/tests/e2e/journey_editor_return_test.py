"""Journey: a page of the visual editor with an edit saved, then its Markdown file changed on disk
while it is shown: it waits for the service to build it again. The user goes on with another
page, edits and saves it; back on the first page as soon as the service has built it, the page
opens at once: nothing said about a rebuild, nothing offered for saving, and text typed as soon
as it shows is saved."""
import os

from editor_steps import BUILD_WAIT, SOON, EditorSteps
from fixture import EMAIL, Journey, main, wait_for

HOME = "# Home\n\nWelcome to the garden.\n"
ABOUT = "# About Us\n\nWe grow vegetables.\n"
ABOUT_SAVED = ABOUT.replace("# About Us\n", "# About Us Here\n")
VISIT = "# Visit\n\nOpen on Saturdays.\n"
VISIT_SAVED = VISIT.replace("# Visit\n", "# Visit Us\n")
VISIT_BY_HAND = VISIT_SAVED.replace("Saturdays", "Saturdays and Sundays")
VISIT_LAST = VISIT_BY_HAND.replace("# Visit Us\n", "# Visit Us Today\n")


class EditorReturnJourney(EditorSteps, Journey):
    def test_back_on_a_page_rebuilt_meanwhile(self):
        self.open_editor_on({"index.md": HOME, "about/index.md": ABOUT, "visit/index.md": VISIT},
                            lambda: "vegetables" in self.site_page("about") and "Saturdays" in self.site_page("visit"),
                            "Home", BUILD_WAIT)

        # Visit shown, its file in the source pane.
        self.choose_in_tree("visit")
        self.wait_canvas_heading("Visit")
        self.choose_in_tree("visit/index.md")
        wait_for("Visit's file in the source pane", lambda: self.source_text() == VISIT, SOON)

        # An edit of Visit saved, then its file changed on disk: the page waits for its build.
        self.type_at_end("h1", " Us")
        self.save()
        visit = os.path.join(self.site, "visit", "index.md")
        wait_for("Visit's edit in the folder", lambda: open(visit).read() == VISIT_SAVED, SOON)
        wait_for("Visit's edit on the service's page", lambda: "Visit Us" in self.site_page("visit"), SOON)
        self.write_site_file("visit/index.md", VISIT_BY_HAND)
        self.wait_text("is being rebuilt", SOON)

        # About edited and saved meanwhile.
        self.choose_in_tree("about")
        self.wait_canvas_heading("About Us")
        self.type_at_end("h1", " Here")
        self.save()
        about = os.path.join(self.site, "about", "index.md")
        wait_for("About's edit in the folder", lambda: open(about).read() == ABOUT_SAVED, SOON)
        wait_for("Visit built from the file's new text", lambda: "Sundays" in self.site_page("visit"), BUILD_WAIT)

        # Back on Visit as soon as the service has built it: it opens at once with the built
        # page, nothing to save.
        self.choose_in_tree("visit")
        self.wait_canvas_heading("Visit Us")
        wait_for("Visit open", lambda: not self.opening(), SOON)
        self.assertNotIn("is being rebuilt", self.text())
        self.assertFalse(self.covered())
        self.assertEqual(self.canvas_texts("p"), ["Open on Saturdays and Sundays."])
        self.assertNotIn("Save Changes", self.text())

        # Typed at once: taken, saved into the file and onto the service.
        self.type_at_end("h1", " Today")
        self.save()
        wait_for("Visit's last edit in the folder", lambda: open(visit).read() == VISIT_LAST, SOON)
        wait_for("Visit's last edit on the service's page", lambda: "Visit Us Today" in self.site_page("visit"), SOON)
        self.assertIn("Saturdays and Sundays", self.site_page("visit"))
        self.assertNotIn("is being rebuilt", self.text())
        self.assertEqual(self.service("file", EMAIL, "/visit/index.md"), VISIT_LAST)
        self.assertEqual(self.service("file", EMAIL, "/about/index.md"), ABOUT_SAVED)

    def opening(self):
        return self.js("return !!document.querySelector('[data-testid=opening-cover]')")


if __name__ == "__main__":
    main()
