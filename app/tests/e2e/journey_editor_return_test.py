"""Journey: a page of the visual editor whose Markdown file changed on disk while it was shown,
left for another page, which is edited and saved while the service builds the first page again.
Back on it, the page the service has built by then opens at once: nothing said about a rebuild,
nothing offered for saving, and text typed as soon as it shows is saved."""
import os

from editor_steps import BUILD_WAIT, SOON, EditorSteps
from fixture import EMAIL, Journey, main, wait_for

HOME = "# Home\n\nWelcome to the garden.\n"
ABOUT = "# About Us\n\nWe grow vegetables.\n"
ABOUT_SAVED = ABOUT.replace("# About Us\n", "# About Us Here\n")
VISIT = "# Visit\n\nOpen on Saturdays.\n"
VISIT_BY_HAND = VISIT.replace("Saturdays", "Saturdays and Sundays")
VISIT_SAVED = VISIT_BY_HAND.replace("# Visit\n", "# Visit Today\n")


class EditorReturnJourney(EditorSteps, Journey):
    def test_back_on_a_page_rebuilt_meanwhile(self):
        self.service.create_account()
        self.launch()
        self.start_watching()
        self.write_site_file("index.md", HOME)
        self.write_site_file("about/index.md", ABOUT)
        self.write_site_file("visit/index.md", VISIT)
        wait_for("the site built from the sources",
                 lambda: "vegetables" in self.site_page("about") and "Saturdays" in self.site_page("visit"), BUILD_WAIT)
        self.navigate("Visual Editor")
        self.wait_canvas_heading("Home")

        # Visit shown, its file read by the source pane (then another file shown there).
        self.choose_in_tree("visit")
        self.wait_canvas_heading("Visit")
        self.choose_in_tree("visit/index.md")
        wait_for("Visit's file in the source pane", lambda: self.source_text() == VISIT, SOON)
        self.choose_in_tree("index.md")
        wait_for("the homepage's file in the source pane", lambda: self.source_text() == HOME, SOON)

        # Visit's file changed on disk while Visit shows: the editor takes it (the page waits for
        # its build, or shows the change at once).
        self.write_site_file("visit/index.md", VISIT_BY_HAND)
        wait_for("the change seen", lambda: "is being rebuilt" in self.text()
                 or self.canvas_texts("p") == ["Open on Saturdays and Sundays."], SOON)

        # About edited and saved meanwhile.
        self.choose_in_tree("about")
        self.wait_canvas_heading("About Us")
        self.type_at_end("h1", " Here")
        self.save()
        about = os.path.join(self.site, "about", "index.md")
        wait_for("About's edit in the folder", lambda: open(about).read() == ABOUT_SAVED, SOON)
        wait_for("Visit built from the file's new text", lambda: "Sundays" in self.site_page("visit"), BUILD_WAIT)

        # Back on Visit: it opens at once with the built page, nothing to save.
        self.choose_in_tree("visit")
        self.wait_canvas_heading("Visit")
        wait_for("Visit open", lambda: not self.opening(), SOON)
        self.assertNotIn("is being rebuilt", self.text())
        self.assertFalse(self.covered())
        self.assertEqual(self.canvas_texts("p"), ["Open on Saturdays and Sundays."])
        self.assertNotIn("Save Changes", self.text())

        # Typed at once: taken, saved into the file and onto the service.
        self.type_at_end("h1", " Today")
        self.save()
        visit = os.path.join(self.site, "visit", "index.md")
        wait_for("Visit's edit in the folder", lambda: open(visit).read() == VISIT_SAVED, SOON)
        wait_for("Visit's edit on the service's page", lambda: "Visit Today" in self.site_page("visit"), SOON)
        self.assertIn("Saturdays and Sundays", self.site_page("visit"))
        self.assertNotIn("is being rebuilt", self.text())
        self.assertEqual(self.service("file", EMAIL, "/visit/index.md"), VISIT_SAVED)
        self.assertEqual(self.service("file", EMAIL, "/about/index.md"), ABOUT_SAVED)

    def site_page(self, folder):
        return self.service("site-pages", EMAIL).get(f"{folder}/index.html", "")

    def opening(self):
        return self.js("return !!document.querySelector('[data-testid=opening-cover]')")


if __name__ == "__main__":
    main()
