"""Journey: style-only edits in the visual editor. A heading selected in the canvas shows its
own size in the element toolbar; making it italic is an unsaved change that "Save Changes"
sends to the service, whose page then carries the style. A first drag of a spacing handle by
hand adds exactly the pixels the pointer moved, and the canvas stays where it is meanwhile.
Leaving the editor with an unsaved edit asks first: keeping the edit stays in the editor with
it, discarding leaves."""
import re
import time

from fixture import CANVAS, Journey, main, wait_for


class EditorStyleJourney(Journey):
    def test_style_edit_saved_and_leaving_asks_first(self):
        self.open_editor_on_allotment()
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

        # The heading's top padding handle dragged 24 px down by hand, the first edit since the
        # save: it adds 24 px, and nothing moves the canvas under the pointer while it runs.
        self.click_canvas("h2")
        before = self.padding_top()
        x, y = wait_for("the padding handle", lambda: self.handle_centre("padding-top"))
        top = self.frame_top()
        hand = self.hand()
        hand.press(x, y)
        for step in range(1, 7):
            time.sleep(0.05)
            hand.move(x, y + 4 * step)
        wait_for("the padding following the pointer", lambda: self.padding_top() == before + 24)
        self.assertEqual(self.frame_top(), top)
        hand.release()
        self.assertEqual(self.padding_top(), before + 24)
        self.click("Save Changes")
        self.wait_no_text("Save Changes")
        wait_for("the padding on the service", lambda: self.heading_style_on_service(f"padding-top:{before + 24}px"))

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

    def italic_heading_on_service(self):
        """The service's homepage styles its second heading in italics, by the heading's id."""
        return self.heading_style_on_service("font-style:italic")

    def heading_style_on_service(self, declaration):
        """The service's homepage gives its second heading this declaration, by the heading's id."""
        page = self.home_page()
        heading = re.search(r'<h2 id="([^"]+)"', page)
        return bool(heading) and re.search(
            r"#" + re.escape(heading.group(1)) + r"\{[^}]*" + re.escape(declaration) + r"[;}]", page)

    def padding_top(self):
        return self.canvas("return parseFloat(getComputedStyle(document.querySelector('h2')).paddingTop)")

    def frame_top(self):
        return self.js(f"return {CANVAS}.getBoundingClientRect().top")

    def handle_centre(self, prop):
        """The centre of the selected element's spacing handle in the window; None while none is drawn."""
        return self.js(
            f"const f = {CANVAS}; const frame = f.getBoundingClientRect(); const s = frame.width / f.offsetWidth;"
            "const h = f.contentDocument.querySelector(`.sc-handle[data-property='${arguments[0]}']`);"
            "if (!h) return null; const r = h.getBoundingClientRect();"
            "return [frame.left + (r.left + r.width / 2) * s, frame.top + (r.top + r.height / 2) * s]", prop)


if __name__ == "__main__":
    main()
