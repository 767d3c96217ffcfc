"""Journey: style-only edits in the visual editor. A heading selected in the canvas shows its
own size in the element toolbar; making it italic is an unsaved change that "Save Changes"
sends to the service, whose page then carries the style. Leaving the editor with an unsaved
edit asks first: keeping the edit stays in the editor with it, discarding leaves."""
import re

from fixture import ALLOTMENT, EMAIL, Journey, main, wait_for

BUILD_WAIT = 90


class EditorStyleJourney(Journey):
    def test_style_edit_saved_and_leaving_asks_first(self):
        self.service.create_account()
        self.launch()
        self.start_watching()
        self.write_site_file("index.md", ALLOTMENT)
        wait_for("the site built from the sources", lambda: "index.html" in self.home_page(), BUILD_WAIT)

        self.navigate("Visual Editor")
        self.wait_canvas_heading("The Allotment")
        # The second heading, clicked: the toolbar reads the heading itself, not its block.
        self.click_canvas("h2")
        size = self.canvas("return Math.round(parseFloat(getComputedStyle(document.querySelector('h2')).fontSize))")
        wait_for("the heading's size in the toolbar", lambda: self.js(
            "const g = document.querySelector('[role=\"toolbar\"] [role=\"group\"][aria-label=\"Font size\"]');"
            "return g && g.textContent") == str(size))
        self.assertNotEqual(size, 16)

        self.click_label("Italic")
        wait_for("the heading in italics",
                 lambda: self.canvas("return getComputedStyle(document.querySelector('h2')).fontStyle") == "italic")
        self.click("Save Changes")
        self.wait_no_text("Save Changes")
        wait_for("the italic heading on the service", lambda: self.italic_heading_on_service())
        self.shot("editor-style-saved")

        # An unsaved edit, then another view: the editor asks first.
        self.click_canvas("h2")
        self.click_label("Bold")
        self.find("Save Changes")
        self.navigate("Settings")
        self.wait_text("Discard unsaved changes?")
        self.shot("editor-leave-question")
        self.click("Keep Editing")
        self.wait_no_text("Discard unsaved changes?")
        self.find("Save Changes")
        self.assertEqual(self.canvas_heading(), "The Allotment")

        self.navigate("Settings")
        self.click("Discard Changes")
        self.wait_no_text("Save Changes")
        self.wait_no_text("Discard unsaved changes?")
        wait_for("the editor left", lambda: self.js("return !document.querySelector('.gjs-frame')"))

    def home_page(self):
        return self.service("site-pages", EMAIL).get("index.html", "")

    def italic_heading_on_service(self):
        """The service's homepage styles its second heading in italics, by the heading's id."""
        page = self.home_page()
        heading = re.search(r'<h2 id="([^"]+)"', page)
        return bool(heading) and re.search(r"#" + re.escape(heading.group(1)) + r"\{[^}]*font-style:italic", page)


if __name__ == "__main__":
    main()
