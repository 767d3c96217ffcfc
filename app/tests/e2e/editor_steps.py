"""Steps of the visual editor's journeys, by hand in the canvas and read from the window."""
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from fixture import CANVAS, wait_for

# The disk's change is seen within a few seconds; this bounds the wait on a loaded machine.
SOON = 20
# The build is asked for 30 s after the last change of the folder's make-up, the debounce
# polled every 5 s; the page then shows within a few seconds.
BUILD_WAIT = 90

# The homepage of the rebuild journeys: saved in the editor, then edited on disk by hand, then
# edited again once rebuilt.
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


def rebuild_notice(name):
    return (f"{name} changed on disk, and the page is being rebuilt from it. It shows here once it is built; "
            "until then it cannot be edited or saved.")


class EditorSteps:
    def type_at_end(self, selector, text, leave_to="p"):
        """Types `text` at the end of the canvas's first `selector` element, then leaves it for
        the first `leave_to` element (with None, the caret stays there: the element is still
        being edited)."""
        self.double_click_canvas(selector)
        wait_for(f"{selector} editable", lambda: self.element(selector, "e.isContentEditable"))
        self.click_canvas(selector)
        wait_for(f"the caret in {selector}", lambda: self.element(
            selector, "e.ownerDocument.hasFocus() && e.contains(e.ownerDocument.activeElement)"))
        ActionChains(self.driver).send_keys(Keys.END, text).perform()
        wait_for("the typed text", lambda: self.element(selector, "e.textContent").endswith(text))
        if leave_to is None:
            return
        # Leaving the element ends the edit.
        self.click_canvas(leave_to)
        wait_for(f"{selector} left", lambda: not self.element(selector, "e.isContentEditable"))
        self.wait_text("Save Changes")

    def save(self):
        self.click("Save Changes")
        self.wait_no_text("Save Changes")

    def element(self, selector, expression):
        """`expression` of `e`, the canvas's first `selector` element."""
        return self.js(f"const e = {CANVAS}.contentDocument.querySelector(arguments[0]); return {expression}", selector)

    def canvas_texts(self, *selectors):
        """The texts of the canvas page's first element of each selector (None where there is none)."""
        return self.js(f"const d = {CANVAS}.contentDocument;"
                       "return arguments[0].map(s => d.querySelector(s)?.textContent ?? null)", list(selectors))

    def covered(self):
        """Whether the canvas is covered while its page waits to be built."""
        return self.js("return !!document.querySelector('[data-testid=rebuild-cover]')")

    def source_text(self):
        return self.js("const t = document.querySelector('textarea[aria-label=\"Markdown source\"]');"
                       "return t ? t.value : null")

    def source_read_only(self):
        return self.js("return document.querySelector('textarea[aria-label=\"Markdown source\"]')?.readOnly ?? null")

    def choose_in_tree(self, label):
        """Clicks the page tree's row: "Homepage", a folder (its page) or a file (the source pane's)."""
        css = '[role="tree"] [role="treeitem"]' + ("" if label == "Homepage" else f'[data-path="{label}"]')
        wait_for(f"tree row {label!r}", lambda: next(
            (row for row in self.driver.find_elements(By.CSS_SELECTOR, css)
             if row.is_displayed() and (label != "Homepage" or row.text.strip() == "Homepage")), None)).click()
