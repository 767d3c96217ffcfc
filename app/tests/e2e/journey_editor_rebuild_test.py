"""Journey: an edit saved in the visual editor, then the same Markdown file changed on disk, as
a text editor does. The page cannot take the disk's edit at once (what the service mapped of the
file is older than the save), so the service builds the page again later; meanwhile the editor
says so and the page takes no edit. The rebuilt page shows in the open editor without a reload
of the window, and an edit made then and saved leaves every edit on the service's page."""
import os
import re

from editor_steps import ALL, BUILD_WAIT, BY_HAND, MARKET, SAVED, SOON, EditorSteps, rebuild_notice
from fixture import EMAIL, Journey, main, wait_for


NOTICE = rebuild_notice("index.md")
# The canvas page's heading, first table body cell and paragraph.
TEXTS = ("h1", "tbody td", "p")


class EditorRebuildJourney(EditorSteps, Journey):
    def test_page_rebuilt_after_a_save_and_a_disk_edit(self):
        self.open_editor_on({"index.md": MARKET}, lambda: "Sunday" in self.home_page(), "Market Days", BUILD_WAIT)
        # Set in the window's page: a reload of the window would drop it.
        self.js("window.__sameWindow = true")

        # An edit of a table cell, saved.
        self.type_at_end("tbody td", "s")
        self.click("Save Changes")
        self.wait_no_text("Save Changes")
        local = os.path.join(self.site, "index.md")
        wait_for("the saved edit in the folder", lambda: open(local).read() == SAVED)
        wait_for("the saved edit on the service's page", lambda: "Sundays" in self.home_page())

        # The same file changed on disk: the page here still shows its older text, and says why.
        self.write_site_file("index.md", BY_HAND)
        self.wait_text(NOTICE, SOON)
        self.assertEqual(self.canvas_texts(*TEXTS), ["Market Days", "Sundays", "Park behind the bakery."])
        self.assertTrue(self.covered())
        # The pane reads the file again once the page is shown again.
        wait_for("the disk's text in the source pane", lambda: "Park right behind" in (self.source_text() or ""), SOON)
        self.assertTrue(self.source_read_only())
        self.shot("editor-rebuild-waiting")

        # Built again: the page shows the disk's text, in the same window.
        wait_for("the rebuilt page in the canvas",
                 lambda: self.canvas_texts(*TEXTS) == ["Market Days", "Sundays", "Park right behind the bakery."],
                 BUILD_WAIT)
        self.wait_no_text("is being rebuilt")
        self.assertTrue(self.js("return window.__sameWindow === true"))
        self.assertFalse(self.covered())
        wait_for("the rebuilt page's file in the source pane", lambda: self.source_text() == BY_HAND, SOON)

        # An edit elsewhere, saved: the service's page holds all three edits.
        self.type_at_end("h1", " Out")
        self.click("Save Changes")
        self.wait_no_text("Save Changes")
        wait_for("the last edit in the folder", lambda: open(local).read() == ALL)
        wait_for("the last edit on the service's page", lambda: "Market Days Out" in self.home_page())
        self.assertEqual(self.page_texts(), ["Market Days Out", "Sundays", "Park right behind the bakery."])
        self.assertEqual(self.service("file", EMAIL, "/index.md"), ALL)
        self.shot("editor-rebuild-done")

    # ---- helpers --------------------------------------------------------------------------

    def page_texts(self):
        """The same three texts of the service's homepage."""
        page = self.home_page()
        found = [re.search(pattern, page, re.S)
                 for pattern in (r"<h1[^>]*>(.*?)</h1>", r"<tbody[^>]*>\s*<tr[^>]*>\s*<td[^>]*>(.*?)</td>", r"<p[^>]*>(.*?)</p>")]
        return [m.group(1) if m else None for m in found]


if __name__ == "__main__":
    main()
