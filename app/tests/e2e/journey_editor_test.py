"""Journey: a page the service built from a Markdown source opened in the visual editor; its
heading edited in the canvas and saved to the service; the same text edited in the Markdown
source pane and saved again; then a README-like page edited in the canvas. Each save sends the
page to the service and writes the edited Markdown into the local source file, where only the
typed characters change: escapes, raw HTML, a setext heading, a <br> and an autolink stay as the
author wrote them. Last, after a restart, one more edit made by hand: once the editor is left,
nothing of it stays reachable in the page."""
import json
import os
import re
import time

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from fixture import ALLOTMENT, EMAIL, Journey, main, wait_for

INDEX = ALLOTMENT
BEANS = "# Beans\n\nRunner beans climb the hazel poles.\n"
NOTES = ("Kelvo Notes\n===========\n\n"
         "<p align=\"center\">\n  <img src=\"logo.png\" alt=\"logo\">\n  Notes &amp; recipes\n</p>\n\n"
         "It's \"quoted\" -- and _em_ and \\*literal stars\\* here.\n\n"
         "First line<br>\nsecond line\n\n"
         "See <https://kelvo.example> for more.\n")


def page_chunks(heading):
    """The inner HTML of the homepage's elements built from index.md, in order."""
    return [f"<h1>{heading}</h1>",
            "<p>Notes from the garden, kept through the seasons.</p>",
            "<h2>What grows here</h2>",
            "<p>Tomatoes, beans and a stubborn fig tree.</p>"]


# Weak references to the editor's canvas (frame element, window, document), the page library's
# model and the heading's component; the library keeps its view on each element it draws.
HOLD_EDITOR = (
    "const frame = document.querySelector('.gjs-frame');"
    "const view = frame.contentDocument.querySelector('h1').__gjsv;"
    "window.__held = Object.entries({frame, window: frame.contentWindow, document: frame.contentDocument,"
    "  model: view.em, component: view.model}).map(([name, o]) => [name, new WeakRef(o)]);")
# WebKit's page has no call to collect: allocating makes its collector run. A WeakRef is
# cleared only after the task that made the allocations, so each call reads the last one's.
COLLECT_AND_LIST_HELD = (
    "const held = window.__held.filter(([, ref]) => ref.deref() !== undefined).map(([name]) => name);"
    "let keep = []; for (let i = 0; i < 60; i++) { keep.push(new Array(250000).fill(i)); keep = keep.slice(-4); }"
    "return held;")

# The build is asked for 30 s after the last change of the folder's make-up (a new file), the
# debounce polled every 5 s.
BUILD_WAIT = 90


class EditorJourney(Journey):
    def test_heading_edited_in_canvas_and_in_source(self):
        self.service.create_account()
        self.launch()
        self.start_watching()
        # Files that appear while the folder is watched change the site's make-up: the app
        # asks the service to build the site once the folder has been quiet for a while.
        os.makedirs(os.path.join(self.site, "garden"))
        self.write_site_file("garden/beans.md", BEANS)
        self.write_site_file("notes/index.md", NOTES)
        self.write_site_file("index.md", INDEX)
        wait_for("the site built from the sources",
                 lambda: "index.html" in self.service("site-pages", EMAIL), BUILD_WAIT)
        self.assertEqual(self.chunks_on_service(), page_chunks("The Allotment"))

        # The editor opens on the homepage; the tree lists the site.
        self.navigate("Visual Editor")
        self.wait_canvas_heading("The Allotment")
        self.assertEqual(self.canvas("return [...document.querySelectorAll('main p')].map(p => p.textContent)"),
                         ["Notes from the garden, kept through the seasons.",
                          "Tomatoes, beans and a stubborn fig tree."])
        self.wait_text("Click an element to edit its source")
        self.shot("editor")

        # Another page from the tree, then back to the homepage.
        self.tree_item("garden").click()
        self.wait_canvas_heading("garden")
        # Choosing a folder opens it in the tree.
        self.tree_item("garden/beans.md")
        self.shot("editor-page-tree")
        self.tree_item("Homepage").click()
        self.wait_canvas_heading("The Allotment")

        # The heading in the canvas: select it, edit its text in place, leave it.
        self.double_click_canvas("h1")
        wait_for("the heading editable", lambda: self.canvas("return document.querySelector('h1').isContentEditable"))
        self.wait_text("INDEX.MD")
        source = self.source_pane()
        self.wait_source(source, INDEX)
        self.assertIn("4 Chunks", self.text())
        # The element toolbar shows the heading's text colour (the page's slate-900).
        self.wait_text("#0F172B")
        # The text toolbar over the heading: each of its actions shows its mark or icon.
        self.assertEqual(self.js(
            "return [...document.querySelectorAll('.gjs-rte-action')].filter(b => b.offsetParent)"
            ".map(b => { const r = b.firstElementChild.getBoundingClientRect();"
            "  return [b.title, r.width > 0 && r.height > 0]; })"),
            [["Bold", True], ["Italic", True], ["Underline", True], ["Strike-through", True],
             ["Link", True], ["Wrap for style", True]])
        self.shot("editor-toolbar")
        # The keyboard stays in the canvas; a click at the end of the heading's text puts the
        # caret there.
        self.click_canvas("h1")
        wait_for("the caret in the heading", lambda: self.canvas(
            "return document.hasFocus() && document.activeElement === document.querySelector('h1')"))
        ActionChains(self.driver).send_keys(Keys.END, " Notes").perform()
        self.click_canvas("p")
        wait_for("the heading left", lambda: not self.canvas("return document.querySelector('h1').isContentEditable"))
        self.assertEqual(self.canvas("return document.querySelector('h1').textContent"), "The Allotment Notes")
        # The canvas edit is carried into the Markdown source, in the pane only.
        edited = INDEX.replace("# The Allotment\n", "# The Allotment Notes\n")
        self.wait_source(source, edited)
        self.wait_text("Unsaved Edits")

        self.click("Save Changes")
        wait_for("the edited page on the service",
                 lambda: self.chunks_on_service() == page_chunks("The Allotment Notes"))
        self.wait_no_text("Save Changes")
        self.assert_source_saved(edited)

        # The same text in the source pane, and the canvas follows. A click on the heading's
        # line (the first, below the pane's 36 px top padding, 20 px high) makes its chunk the
        # active one; the caret goes to its end, as End would.
        rect = source.rect
        self.pointer_at(rect["x"] + rect["width"] - 20, rect["y"] + 36 + 10)
        wait_for("the caret on the heading's line", lambda: self.js(
            "const t = arguments[0]; return document.activeElement === t && t.selectionStart <= arguments[1]",
            source, len("# The Allotment Notes")))
        ActionChains(self.driver).send_keys(Keys.END, Keys.BACKSPACE * len("Notes"), "Diary").perform()
        self.wait_source(source, INDEX.replace("# The Allotment\n", "# The Allotment Diary\n"))
        self.wait_canvas_heading("The Allotment Diary")
        self.find("Save Changes")
        self.shot("editor-source")

        self.click("Save Changes")
        wait_for("the page edited in the source on the service",
                 lambda: self.chunks_on_service() == page_chunks("The Allotment Diary"))
        self.wait_no_text("Save Changes")
        self.assertEqual(source.get_attribute("value"), INDEX.replace("# The Allotment\n", "# The Allotment Diary\n"))
        self.assert_source_saved(INDEX.replace("# The Allotment\n", "# The Allotment Diary\n"))
        self.assertEqual(self.service("requests", "POST", "/api/sync/reverse-map"), [])
        # The source edit, carried into the cached page by the watched folder, agrees with it.
        self.assertEqual(self.chunks_on_service(), page_chunks("The Allotment Diary"))

        # A README-like page: words added in the canvas change only those characters.
        self.tree_item("notes").click()
        self.wait_canvas_heading("Kelvo Notes")
        block = 'div[id^="s-"][id$="-{}"] > p'
        self.type_in_canvas("h1", " Handbook", leave_to=block.format(2))
        self.type_in_canvas(block.format(2), " Really.", leave_to="h1")
        self.type_in_canvas(block.format(3), " here", leave_to="h1")
        self.type_in_canvas(block.format(4), " Thanks.", leave_to="h1")
        notes = (NOTES.replace("Kelvo Notes\n", "Kelvo Notes Handbook\n")
                 .replace("stars\\* here.", "stars\\* here. Really.")
                 .replace("second line", "second line here")
                 .replace("for more.", "for more. Thanks."))
        self.click("Save Changes")
        self.wait_no_text("Save Changes")
        # The sources are written after the pages are cached; the button goes with the pages.
        local = os.path.join(self.site, "notes/index.md")
        try:
            wait_for("the edited notes in the folder", lambda: open(local, "rb").read() == notes.encode())
        except AssertionError:
            self.assertEqual(open(local, "rb").read().decode(), notes)
            raise
        # The watched folder sends the new text; the older one is on the service until then.
        wait_for("the edited notes on the service",
                 lambda: self.service("file", EMAIL, "/notes/index.md") == notes)
        wait_for("the edited notes page on the service", lambda: "Kelvo Notes Handbook" in self.notes_page())
        page = self.notes_page()
        self.assertIn('<p align="center">', page)
        # Its chunk ranges are those of the saved file: each block's, from its first character.
        ranges = []
        for tag in re.findall(r'<div [^>]*data-source-file="notes/index.md"[^>]*>', page):
            ranges.append((int(re.search(r'data-source-start="(\d+)"', tag).group(1)),
                           int(re.search(r'data-source-end="(\d+)"', tag).group(1))))
        blocks = notes.rstrip("\n").split("\n\n")
        starts = [sum(len(b) + 2 for b in blocks[:i]) for i in range(len(blocks))]
        self.assertEqual(ranges, [(start, start + len(b)) for start, b in zip(starts, blocks)])

        # Leaving the editor gives its canvas and model back to WebKit's collector (the browser
        # tests see Chromium's). A visit by hand in a new start: the elements WebDriver handed
        # out above keep the views they belonged to, and from them later editors too.
        self.quit_app()
        # The folder from the settings, so that the start watches it without a click.
        self.write_settings(dict(self.read_settings(), root_folder=self.site))
        self.launch()
        self.wait_text("Watching for changes")
        self.hand_navigate("Visual Editor")
        self.wait_canvas_heading("The Allotment Diary")
        self.js(HOLD_EDITOR)
        self.edit_heading_by_hand(" Log")
        wait_for("the page edited by hand on the service",
                 lambda: self.chunks_on_service() == page_chunks("The Allotment Diary Log"))
        self.hand_navigate("Dashboard")
        self.wait_text("Watching for changes")
        held = None
        # Generous: on a loaded two-core machine the editor was once still held after 10 s.
        for _ in range(60):
            held = self.js(COLLECT_AND_LIST_HELD)
            if not held:
                break
            time.sleep(0.5)
        self.assertEqual(held, [], "the editor's objects still reachable after leaving it")

    # ---- helpers --------------------------------------------------------------------------

    def notes_page(self):
        return self.service("site-pages", EMAIL).get("notes/index.html", "")

    def type_in_canvas(self, selector, text, leave_to):
        """Double-clicks into the canvas element, types `text` at the end of its text and leaves
        it by clicking `leave_to`: the edit reaches the source when editing ends."""
        editable = f"return document.querySelector({json.dumps(selector)}).isContentEditable"
        self.double_click_canvas(selector)
        wait_for(f"{selector} editable", lambda: self.canvas(editable))
        # To the end of the element's text, not only of the line a long paragraph wraps to.
        (ActionChains(self.driver).key_down(Keys.CONTROL).send_keys(Keys.END).key_up(Keys.CONTROL)
         .send_keys(text).perform())
        self.click_canvas(leave_to)
        wait_for(f"{selector} left", lambda: not self.canvas(editable))

    def assert_source_saved(self, text):
        """The local index.md holds exactly `text` (the heading's line is all that changed), the
        pane says nothing is unsaved, and the watched folder sends the file to the service."""
        with open(os.path.join(self.site, "index.md"), "rb") as f:
            self.assertEqual(f.read(), text.encode())
        self.wait_no_text("Unsaved Edits")
        self.wait_on_service("index.md", text)
        self.assertEqual(self.service("sources", EMAIL), {})

    def chunks_on_service(self):
        page = self.service("site-pages", EMAIL).get("index.html", "")
        return re.findall(r'<div id="s-[0-9a-f]{8}-\d+"[^>]*>\s*(.*?)\s*</div>', page, re.S)

    def tree_item(self, label):
        """The page tree's row: "Homepage", or a folder or file by its path."""
        css = '[role="tree"] [role="treeitem"]' + ("" if label == "Homepage" else f'[data-path="{label}"]')
        return wait_for(f"tree row {label!r}", lambda: next(
            (row for row in self.driver.find_elements(By.CSS_SELECTOR, css)
             if row.is_displayed() and (label != "Homepage" or row.text.strip() == "Homepage")), None))

    def wait_source(self, pane, text):
        """Waits for the source pane to show exactly `text`; fails showing what it has."""
        try:
            wait_for("the text in the source pane", lambda: pane.get_attribute("value") == text)
        except AssertionError:
            self.assertEqual(pane.get_attribute("value"), text, "the text in the source pane")
            raise

    def source_pane(self):
        return wait_for("the Markdown source pane", lambda: next(
            (e for e in self.driver.find_elements(By.CSS_SELECTOR, 'textarea[aria-label="Markdown source"]')
             if e.is_displayed()), None))


if __name__ == "__main__":
    main()
