"""Journey: an edit saved in the visual editor, then the same Markdown file changed on disk, as
a text editor does. The page cannot take the disk's edit at once (what the service mapped of the
file is older than the save), so the service builds the page again later; meanwhile the editor
says so and the page takes no edit. The rebuilt page shows in the open editor without a reload
of the window, and an edit made then and saved leaves every edit on the service's page."""
import os
import re

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

from fixture import CANVAS, EMAIL, Journey, main, wait_for

MARKET = ("# Market Days\n"
          "\n"
          "| Day | Hours |\n"
          "| --- | --- |\n"
          "| Sunday | 10-4 |\n"
          "\n"
          "Park behind the bakery.\n")
SAVED = MARKET.replace("| Sunday |", "| Sundays |")
BY_HAND = SAVED.replace("Park behind", "Park right behind")
ALL = BY_HAND.replace("# Market Days\n", "# Market Days Out\n")

# The build is asked for 30 s after the last change of the folder's make-up, the debounce
# polled every 5 s; the page then shows within a few seconds.
BUILD_WAIT = 90
# The disk's change is seen within a few seconds; this bounds the wait on a loaded machine.
SOON = 20

NOTICE = ("index.md changed on disk, and the page is being rebuilt from it. It shows here once it is built; "
          "until then it cannot be edited or saved.")


class EditorRebuildJourney(Journey):
    def test_page_rebuilt_after_a_save_and_a_disk_edit(self):
        self.service.create_account()
        self.launch()
        self.start_watching()
        self.write_site_file("index.md", MARKET)
        wait_for("the site built from the sources", lambda: "Sunday" in self.home_page(), BUILD_WAIT)
        self.navigate("Visual Editor")
        self.wait_canvas_heading("Market Days")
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
        self.assertEqual(self.canvas_texts(), ["Market Days", "Sundays", "Park behind the bakery."])
        self.assertTrue(self.js("return !!document.querySelector('[data-testid=rebuild-cover]')"))
        # The pane reads the file again once the page is shown again.
        wait_for("the disk's text in the source pane", lambda: "Park right behind" in (self.source_text() or ""), SOON)
        self.assertTrue(self.js("return document.querySelector('textarea[aria-label=\"Markdown source\"]').readOnly"))
        self.shot("editor-rebuild-waiting")

        # Built again: the page shows the disk's text, in the same window.
        wait_for("the rebuilt page in the canvas",
                 lambda: self.canvas_texts() == ["Market Days", "Sundays", "Park right behind the bakery."],
                 BUILD_WAIT)
        self.wait_no_text("is being rebuilt")
        self.assertTrue(self.js("return window.__sameWindow === true"))
        self.assertFalse(self.js("return !!document.querySelector('[data-testid=rebuild-cover]')"))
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

    def type_at_end(self, selector, text):
        """Types `text` at the end of the canvas's first `selector` element, then leaves it."""
        self.double_click_canvas(selector)
        wait_for(f"{selector} editable", lambda: self.element(selector, "e.isContentEditable"))
        self.click_canvas(selector)
        wait_for(f"the caret in {selector}", lambda: self.element(
            selector, "e.ownerDocument.hasFocus() && e.contains(e.ownerDocument.activeElement)"))
        ActionChains(self.driver).send_keys(Keys.END, text).perform()
        wait_for("the typed text", lambda: self.element(selector, "e.textContent").endswith(text))
        # Leaving the element ends the edit.
        self.click_canvas("p" if selector != "p" else "h1")
        wait_for(f"{selector} left", lambda: not self.element(selector, "e.isContentEditable"))
        self.wait_text("Save Changes")

    def element(self, selector, expression):
        """`expression` of `e`, the canvas's first `selector` element."""
        return self.js(f"const e = {CANVAS}.contentDocument.querySelector(arguments[0]); return {expression}", selector)

    def canvas_texts(self):
        """The canvas page's heading, first table body cell and paragraph."""
        return self.canvas("return ['h1', 'tbody td', 'p'].map(s => document.querySelector(s)?.textContent ?? null)")

    def page_texts(self):
        """The same three texts of the service's homepage."""
        page = self.home_page()
        found = [re.search(pattern, page, re.S)
                 for pattern in (r"<h1[^>]*>(.*?)</h1>", r"<tbody[^>]*>\s*<tr[^>]*>\s*<td[^>]*>(.*?)</td>", r"<p[^>]*>(.*?)</p>")]
        return [m.group(1) if m else None for m in found]

    def source_text(self):
        return self.js("const t = document.querySelector('textarea[aria-label=\"Markdown source\"]');"
                       "return t ? t.value : null")


if __name__ == "__main__":
    main()
