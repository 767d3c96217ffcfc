"""Journey: a change of look left unsaved on one page of the visual editor while the user goes
on with another page, and meanwhile the first page's Markdown file changed on disk, as a text
editor does. The editor asks about the file though its page is not on screen; taking the disk's
version drops the unsaved page, so saving the other page leaves the service's first page as
built from the file's new text."""
import os

from editor_steps import BUILD_WAIT, SOON, EditorSteps
from fixture import EMAIL, Journey, main, wait_for

HOME = "# Home\n\nWelcome to the garden.\n"
ABOUT = "# About Us\n\nWe grow vegetables.\n"
ABOUT_BY_HAND = ABOUT.replace("We grow", "We grow and sell")
VISIT = "# Visit\n\nOpen on Saturdays.\n"
VISIT_SAVED = VISIT.replace("# Visit\n", "# Visit Today\n")

QUESTION = "about/index.md changed on disk while you have unsaved edits of it."


class EditorLeftPageJourney(EditorSteps, Journey):
    def test_page_left_unsaved_while_its_file_changes(self):
        self.open_editor_on({"index.md": HOME, "about/index.md": ABOUT, "visit/index.md": VISIT},
                            lambda: "vegetables" in self.site_page("about") and "Saturdays" in self.site_page("visit"),
                            "Home", BUILD_WAIT)

        # About's paragraph centred, left unsaved; Visit chosen.
        self.choose_in_tree("about")
        self.wait_canvas_heading("About Us")
        self.click_canvas("p")
        self.click_label("Align center")
        wait_for("the paragraph centred", lambda: self.element("p", "getComputedStyle(e).textAlign") == "center")
        self.wait_text("Save Changes")
        self.choose_in_tree("visit")
        self.wait_canvas_heading("Visit")

        # About's file changed on disk: asked, though About is not on screen; the disk's version
        # taken, About holds nothing unsaved any more.
        self.write_site_file("about/index.md", ABOUT_BY_HAND)
        self.wait_text(QUESTION, SOON)
        self.click("Use Disk Version")
        self.wait_no_text(QUESTION)
        self.wait_no_text("Save Changes")
        wait_for("About built from the file's new text", lambda: "sell" in self.site_page("about"), BUILD_WAIT)

        # Visit edited and saved: only Visit goes to the service.
        self.type_at_end("h1", " Today")
        self.save()
        visit = os.path.join(self.site, "visit", "index.md")
        wait_for("Visit's edit in the folder", lambda: open(visit).read() == VISIT_SAVED, SOON)
        wait_for("Visit's edit on the service's page", lambda: "Visit Today" in self.site_page("visit"), SOON)
        self.assertIn("We grow and sell vegetables.", self.site_page("about"))
        self.assertNotIn("text-align:center", self.site_page("about").replace(" ", ""))
        self.assertEqual(open(os.path.join(self.site, "about", "index.md")).read(), ABOUT_BY_HAND)

        # Back on About: the page as built from the new text, without the dropped change.
        self.choose_in_tree("about")
        wait_for("About's new text in the canvas",
                 lambda: self.canvas_texts("h1", "p") == ["About Us", "We grow and sell vegetables."], SOON)
        self.assertNotEqual(self.element("p", "getComputedStyle(e).textAlign"), "center")
        self.assertNotIn("Save Changes", self.text())
        self.assertEqual(self.service("file", EMAIL, "/about/index.md"), ABOUT_BY_HAND)


if __name__ == "__main__":
    main()
