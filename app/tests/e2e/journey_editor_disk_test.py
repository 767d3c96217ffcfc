"""Journey: the page's Markdown edited on disk, as another editor or git does, while the page is
open in the visual editor. With nothing unsaved, the canvas and the source pane show the disk's
text within a few seconds, and no save is offered. With unsaved edits of the file, the editor
says so; the user keeps theirs, and the next save writes them over the disk's version, into the
folder and onto the service."""
import os
import time

from selenium.webdriver.common.action_chains import ActionChains

from fixture import ALLOTMENT, EMAIL, Journey, main, wait_for

# The disk's change shows within a few seconds; this bounds the wait on a loaded machine.
SOON = 20

GARDEN = ALLOTMENT.replace("# The Allotment\n", "# The Allotment Garden\n")
BY_HAND = GARDEN.replace("kept through the seasons.", "kept through the seasons, by hand.")
MINE = GARDEN.replace("# The Allotment Garden\n", "# The Allotment Garden Log\n")


class EditorDiskJourney(Journey):
    def test_disk_edits_while_the_page_is_open(self):
        self.open_editor_on_allotment()
        self.click_canvas("h1")
        self.wait_source(ALLOTMENT)

        # Nothing unsaved: the disk's text shows in the canvas and the pane.
        written = time.monotonic()
        self.write_site_file("index.md", GARDEN)
        wait_for("the disk's heading in the canvas", lambda: self.canvas_heading() == "The Allotment Garden", SOON)
        self.wait_source(GARDEN)
        self.assertLess(time.monotonic() - written, SOON)
        self.wait_no_text("Unsaved Edits")
        self.assertNotIn("Save Changes", self.text())
        self.shot("editor-disk-shown")

        # Unsaved edits of the file, then the file changed on disk: the editor asks.
        self.type_in_source(len("# The Allotment Garden"), " Log")
        self.wait_source(MINE)
        self.wait_canvas_heading("The Allotment Garden Log")
        self.wait_text("Unsaved Edits")
        self.write_site_file("index.md", BY_HAND)
        self.wait_text("index.md changed on disk while you have unsaved edits of it.", SOON)
        self.shot("editor-disk-question")
        # Keeping them: the pane keeps them, and the save writes them over the disk's text.
        self.click("Keep My Edits")
        self.wait_no_text("index.md changed on disk")
        self.assertEqual(self.source_text(), MINE)
        self.click("Save Changes")
        self.wait_no_text("Save Changes")
        local = os.path.join(self.site, "index.md")
        wait_for("the kept edits in the folder", lambda: open(local).read() == MINE)
        wait_for("the kept edits on the service", lambda: self.service("file", EMAIL, "/index.md") == MINE)
        wait_for("the kept heading on the service", lambda: "The Allotment Garden Log" in self.home_page())
        self.wait_no_text("Unsaved Edits")

    # ---- helpers --------------------------------------------------------------------------

    # The pane's text area is drawn anew when its file is read again: it is looked up each time.
    PANE = "document.querySelector('textarea[aria-label=\"Markdown source\"]')"

    def source_text(self):
        return self.js(f"const t = {self.PANE}; return t ? t.value : null")

    def wait_source(self, text):
        """Waits for the source pane to show exactly `text`; fails showing what it has."""
        try:
            wait_for("the text in the source pane", lambda: self.source_text() == text)
        except AssertionError:
            self.assertEqual(self.source_text(), text, "the text in the source pane")
            raise

    def type_in_source(self, offset, text):
        """Puts the pane's caret at `offset` and types `text` there."""
        self.js(f"const t = {self.PANE}; t.focus(); t.setSelectionRange(arguments[0], arguments[0])", offset)
        ActionChains(self.driver).send_keys(text).perform()


if __name__ == "__main__":
    main()
