"""Journey: a signed-in user with a site folder lives through the tray: close hides the window
and the menu brings it back, reveals the folder, syncs, opens the settings, checks for
updates with no release host answering, and quits."""
import os
import socket
import threading

from fixture import EMAIL, Journey, main, wait_for

PAGE = "/notes.md"


class SilentHost:
    """A loopback port that takes connections and closes them unanswered: a release host that
    does not answer. Counts the connections it took."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen()
        self.port = self.sock.getsockname()[1]
        self.count = 0
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.count += 1
            conn.close()

    def stop(self):
        self.sock.close()


class TrayJourney(Journey):
    def setUp(self):
        super().setUp()
        self.service.create_account()
        self.release_host = SilentHost()
        self.addCleanup(self.release_host.stop)
        # Showing a folder starts xdg-open; this one records what it was asked to show.
        self.revealed = self.stub_program("xdg-open")

    def status_item(self):
        return next((label, enabled) for _, label, enabled, _ in self.tray.layout() if label.startswith("Status"))

    def test_every_tray_item(self):
        self.launch({"PATH": self.stub_path(),
                     "KELVO_UPDATE_URL": f"https://127.0.0.1:{self.release_host.port}/update.json"})
        self.sign_in()
        self.wait_text(EMAIL)
        self.click("Choose Folder")
        self.wait_text("Sync paused")

        # Close hides the window; "Show Kelvo" brings it back.
        self.close_window()
        self.assertIsNone(self.app.proc.poll(), "closing the window ended the application")
        self.tray.click("Show Kelvo")
        self.wait_shown()
        self.assertIn("INFO app_lib: Window hidden to tray", self.app.stdout())

        self.tray.click("Reveal Folder")
        wait_for("the folder shown", lambda: self.opened(self.revealed))
        self.assertEqual(self.opened(self.revealed), [self.site])

        # "Sync Now" sends the folder; the status item stays as it is while the sync runs.
        with open(os.path.join(self.site, PAGE.lstrip("/")), "w") as f:
            f.write("# Notes\n")
        # Held until the dashboard's status poll has shown the sync, however long that takes.
        self.service("gate", "POST", "/api/sync/batch", "batch")
        self.tray.click("Sync Now")
        self.wait_text("Syncing 1 file...")
        self.assertEqual(self.status_item(), ("Status: Idle", False))
        self.service("open-gate", "batch")
        wait_for(f"{PAGE} on the service", lambda: PAGE in self.service("files", EMAIL))
        self.assertEqual(self.service("file", EMAIL, PAGE), "# Notes\n")
        self.wait_text("Just now")
        self.wait_text("Sync finished.")
        self.assertEqual(self.status_item(), ("Status: Idle", False))

        # "Settings..." shows the hidden window on the Settings view.
        self.close_window()
        self.tray.click("Settings...")
        self.wait_shown()
        self.wait_text("Manage your Kelvo app preferences")

        # No release host answers: the tray's check ends in a notice, and so does the settings'
        # own button, each one plain sentence (the transport's wording stays in the console).
        asked = self.release_host.count
        self.tray.click("Check for Updates")
        wait_for("the release host asked", lambda: self.release_host.count > asked)
        self.wait_text("Could not check for updates: ")
        self.assertNotIn("Update available", self.text())
        self.click("Check for Updates")
        answer = wait_for("the check's answer", lambda: [
            m for m in self.messages("status") if m.startswith("Could not check for updates")])
        self.assertEqual(len(answer), 1, answer)
        self.assertRegex(answer[0], r"^Could not check for updates: \S.*\.$")
        self.assertNotIn("Release manifest", self.text())
        self.assertGreater(self.release_host.count, asked + 1)
        self.assertNotIn("Update available", self.text())
        self.assertNotIn("Update check failed", self.text())

        self.quit_app()


if __name__ == "__main__":
    main()
