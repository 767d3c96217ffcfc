"""Journey: quitting with unsaved edits in the visual editor asks first. With a tray host, a
close only hides the window and the tray's Quit shows it again with the question; staying keeps
the edits. Then the tray host goes: a close asks too, and asks once however often the window is
closed meanwhile; "Save and Quit" writes the page to the service and the Markdown to the local
file before the application ends. In a new start, "Discard and Quit" ends it with the file as it
was; in a third, edits whose page crashed cannot keep the application from quitting. Typing
not yet ended counts from its first character: the tray's Quit, and a close without a tray host,
with the caret still in a typed table cell, ask, and "Save and Quit" saves what was typed."""
import os
import re
import signal
import subprocess


from editor_steps import BUILD_WAIT, MARKET, SAVED, EditorSteps
from fixture import ALLOTMENT, APP, EMAIL, Journey, main, wait_for
from harness import App, close_window, log_lines

QUESTION = "Quit with unsaved changes?"
ASKED_ON_CLOSE = "INFO app_lib: Window closed with unsaved editor edits: asking before quitting"
NOTES = ALLOTMENT.replace("# The Allotment\n", "# The Allotment Notes\n")
TOLD_UNSAVED = "INFO app_lib: The editor holds unsaved edits"
# MARKET's table row once both its cells were typed in.
SAVED_TWICE = SAVED.replace("| Sundays | 10-4 |", "| Sundays | 10-4pm |")


class QuitJourney(EditorSteps, Journey):
    def test_quitting_with_unsaved_edits_asks_first(self):
        self.open_editor_on_allotment()

        # With a tray host: a close hides the window, and nothing is asked or lost.
        self.edit_heading(" Notes")
        self.close_window()
        self.assertIsNone(self.app.proc.poll())
        self.assertEqual(self.questions(), 0)
        # The tray's Quit brings the window back with the question; staying keeps everything.
        self.tray.click("Quit Kelvo")
        self.wait_shown()
        self.wait_question()
        self.app.wait_log("INFO app_lib: Unsaved editor edits: asking before quitting")
        self.shot("editor-quit-question")
        self.assertIsNone(self.app.proc.poll())
        self.click("Keep Editing")
        self.wait_no_text(QUESTION)
        self.assertEqual(self.canvas_heading(), "The Allotment Notes")
        self.find("Save Changes")
        self.assertIsNone(self.app.proc.poll())

        # No tray host any more: a close would quit, so it asks; closing again while the
        # question shows asks nothing more and loses nothing.
        self.watcher.stop()
        self.app.wait_log("INFO app_lib::tray: Tray icon not shown: no tray host")
        self.close_until_asked(1)
        self.close_until_asked(2)
        self.assertEqual(self.questions(), 1)
        self.assertIsNone(self.app.proc.poll())
        self.click("Keep Editing")
        self.wait_no_text(QUESTION)
        self.assertEqual(self.canvas_heading(), "The Allotment Notes")

        # Save and Quit: the page on the service and the local file hold the edit, then it ends.
        self.close_until_asked(3)
        # By hand: the application ends before WebDriver could answer a click of its own.
        self.hand_click("Save and Quit")
        self.assertEqual(self.app.wait_exit(), 0)
        self.assertEqual(self.local_index(), NOTES)
        self.assertIn("<h1>The Allotment Notes</h1>", self.home_page())
        self.assertIn("INFO app_lib: Quitting as the window asked", log_lines(self.app.stdout()))
        self.app.stop()

        # Discard and Quit: it ends, and the file stays as it was saved.
        self.write_settings(dict(self.read_settings(), root_folder=self.site))
        self.launch_without_tray()
        self.hand_navigate("Visual Editor")
        self.wait_canvas_heading("The Allotment Notes")
        self.edit_heading(" Diary")
        self.close_until_asked(1)
        self.hand_click("Discard and Quit")
        self.assertEqual(self.app.wait_exit(), 0)
        self.assertEqual(self.local_index(), NOTES)
        self.assertIn("<h1>The Allotment Notes</h1>", self.home_page())
        self.app.stop()

        # Unsaved edits in a page whose process crashed: a close quits at once.
        self.launch_without_tray()
        self.hand_navigate("Visual Editor")
        self.wait_canvas_heading("The Allotment Notes")
        self.edit_heading(" Diary")
        self.kill_web_process()
        self.app.wait_log("WARN app_lib::shell: The window's web process ended (crashed)")
        self.assertEqual(self.close_until_ended(), 0)
        self.assertIn("INFO app_lib: Window closed with no tray icon: quitting", log_lines(self.app.stdout()))
        self.assertEqual(self.local_index(), NOTES)

    def test_typing_still_in_a_table_cell_is_saved_on_quit(self):
        self.open_editor_on({"index.md": MARKET}, lambda: "Sunday" in self.home_page(), "Market Days", BUILD_WAIT)

        # The tray's Quit with the caret still in the cell: the typing is put into the page and
        # its source first, then the question asks, and Save and Quit saves it.
        self.type_in_cell("tbody td", "s")
        self.tray.click("Quit Kelvo")
        self.wait_question()
        self.app.wait_log("INFO app_lib: Unsaved editor edits: asking before quitting")
        self.assertFalse(self.element("tbody td", "e.isContentEditable"))
        self.hand_click("Save and Quit")
        self.assertEqual(self.app.wait_exit(), 0)
        self.assertEqual(self.local_index(), SAVED)
        self.assertEqual(self.service_cells(), ["Sundays", "10-4"])
        self.app.stop()

        # No tray host: a close with the caret still in a cell asks, and saves the same way.
        self.watcher.stop()
        self.write_settings(dict(self.read_settings(), root_folder=self.site))
        self.launch_without_tray()
        self.hand_navigate("Visual Editor")
        self.wait_canvas_heading("Market Days")
        self.assertEqual(self.canvas_texts("tbody td", "tbody td:nth-child(2)"), ["Sundays", "10-4"])
        self.type_in_cell("tbody td:nth-child(2)", "pm")
        self.close_until_asked(1)
        self.assertFalse(self.element("tbody td:nth-child(2)", "e.isContentEditable"))
        self.hand_click("Save and Quit")
        self.assertEqual(self.app.wait_exit(), 0)
        self.assertEqual(self.local_index(), SAVED_TWICE)
        self.assertEqual(self.service_cells(), ["Sundays", "10-4pm"])
        self.assertIn("INFO app_lib: Quitting as the window asked", log_lines(self.app.stdout()))

    def test_typing_still_in_a_table_cell_is_kept_across_a_page_switch(self):
        self.open_editor_on({"index.md": MARKET, "blog/index.md": "# Blog\n\nFirst post soon.\n"},
                            lambda: "Sunday" in self.home_page() and "First post" in self.site_page("blog"),
                            "Market Days", BUILD_WAIT)

        # Another page chosen with the caret still in the cell: the typing is taken, and Save
        # on the other page writes it.
        self.type_in_cell("tbody td", "s")
        self.choose_in_tree("blog")
        self.wait_canvas_heading("Blog")
        self.save()
        wait_for("the typing in the folder", lambda: self.local_index() == SAVED)
        wait_for("the typing on the service's page", lambda: self.service_cells() == ["Sundays", "10-4"])

    # ---- helpers --------------------------------------------------------------------------

    def type_in_cell(self, selector, text):
        """Types `text` at the end of the canvas's table cell `selector` and leaves the caret
        there: the window is told of the edit while the cell is still being edited."""
        self.type_at_end(selector, text, leave_to=None)
        self.app.wait_log(TOLD_UNSAVED)
        self.find("Save Changes")
        self.assertTrue(self.element(selector, "e.isContentEditable"))

    def service_cells(self):
        """The texts of the first body row's cells of the service's homepage."""
        row = re.search(r"<tbody[^>]*>\s*<tr[^>]*>(.*?)</tr>", self.home_page(), re.S)
        return re.findall(r"<td[^>]*>(.*?)</td>", row.group(1), re.S) if row else None


    def launch_without_tray(self):
        """A start with no tray host: launch() without waiting for the tray item."""
        self.app = App(APP, env={"KELVO_TEST_FOLDER": self.site}, home=self.home).start()
        self.addCleanup(self.app.stop)
        self.driver = self.app.attach()
        wait_for("the page", lambda: self.js("return document.readyState") == "complete")
        self.wait_text("Watching for changes")

    def edit_heading(self, text):
        """Types `text` at the end of the canvas page's heading and leaves it unsaved."""
        before = self.canvas_heading()
        self.type_at_end("h1", text)
        self.assertEqual(self.canvas_heading(), before + text)
        # The window has been told before anything closes it.
        self.app.wait_log("INFO app_lib: The editor holds unsaved edits")

    def questions(self):
        return self.js("return [...document.querySelectorAll('[role=alertdialog]')]"
                       ".filter((d) => d.textContent.includes(arguments[0])).length", QUESTION)

    def wait_question(self):
        wait_for("the question", lambda: self.questions() == 1)

    def close_until(self, answered):
        """Closes the window until `answered()` returns something other than None, and returns
        that: an X server without a window manager now and then drops a close request."""
        for _ in range(8):
            try:
                close_window("Kelvo")
            except AssertionError:
                pass
            got = answered()
            if got is not None:
                return got
        raise AssertionError("the window's close was never answered")

    def close_until_asked(self, times):
        """Closes the window until the application has logged its question `times` times in all."""
        def asked():
            try:
                wait_for("the question asked", lambda: log_lines(self.app.stdout()).count(ASKED_ON_CLOSE) >= times,
                         timeout=10)
                return True
            except AssertionError:
                return None
        self.close_until(asked)
        self.assertEqual(log_lines(self.app.stdout()).count(ASKED_ON_CLOSE), times)
        self.wait_question()

    def close_until_ended(self):
        def ended():
            try:
                return self.app.wait_exit(timeout=10)
            except subprocess.TimeoutExpired:
                return None
        return self.close_until(ended)

    def kill_web_process(self):
        """Ends the window's web process as a crash would."""
        children = subprocess.run(["pgrep", "-P", str(self.app.proc.pid), "-f", "WebKitWebProcess"],
                                  capture_output=True, text=True).stdout.split()
        self.assertEqual(len(children), 1, children)
        os.kill(int(children[0]), signal.SIGKILL)

    def local_index(self):
        with open(os.path.join(self.site, "index.md")) as f:
            return f.read()


if __name__ == "__main__":
    main()
