"""Journey: choose the site folder, start syncing, see files reach the service and leave it,
watch the dashboard's status follow, publish."""
import os
import re

from fixture import EMAIL, Journey, main, wait_for

SITE = {
    "index.md": "# Maya's garden\n\nNotes from the allotment.\n",
    "tomatoes.md": "# Tomatoes\n\nSow in March, under glass.\n",
}


class SyncJourney(Journey):
    def test_folder_synced_and_published(self):
        self.service.create_account()
        for name, text in SITE.items():
            self.write_site_file(name, text)
        # The debug log switch on, so the dashboard's own log is shown below it.
        self.write_settings({"api_base_url": self.service.address, "show_debug_logs": True})
        # The journey's folder is the user's home, so the site folder lies under it.
        self.launch(env={"HOME": self.home})
        self.sign_in()

        # No folder yet: the dashboard asks for one.
        self.wait_text("Select your site folder")
        self.wait_text("Choose a folder to sync with your Kelvo site. Any changes you make will automatically appear online.")
        self.wait_text("No logs yet...")

        self.click("Choose Folder")
        self.wait_text("SYNCING FOLDER")
        # Shown from the home folder on, in full on hover.
        self.assertEqual(self.find("~/site", "p").get_attribute("title"), self.site)
        self.wait_status_row("Sync paused\nNever synced")
        self.wait_log_row(f"[INFO] Folder selected: {self.site}")
        self.assertEqual(self.service("files", EMAIL), {}, "nothing is sent before syncing starts")

        # Start: the folder as it is goes up at once.
        self.click("Start Sync")
        self.find("Stop Sync")
        self.wait_log_row("[INFO] Sync started")
        for name, text in SITE.items():
            self.wait_on_service(name, text)
        # The first pass sent every file: that is a sync, and the dashboard says when.
        self.wait_status_row("Watching for changes\nJust now")

        # A file written afterwards follows, and the last-sync text with it.
        self.write_site_file("beans.md", "# Beans\n\nRunner beans climb the hazel poles.\n")
        self.wait_on_service("beans.md", "# Beans\n\nRunner beans climb the hazel poles.\n")
        self.wait_status_row("Watching for changes\nJust now")
        self.app.wait_log("Auto-synced 1 files")
        self.shot("dashboard")

        # A deleted file goes from the service; the others stay.
        os.remove(os.path.join(self.site, "tomatoes.md"))
        wait_for("/tomatoes.md gone from the service", lambda: "/tomatoes.md" not in self.service("files", EMAIL))
        self.assertEqual(sorted(self.service("files", EMAIL)), ["/beans.md", "/index.md"])

        # Publish: the service counts it, the dashboard's log says what went online.
        builds_before = self.service("build-count", EMAIL)
        self.click("Publish")
        line = wait_for("the publish line", lambda: next(
            (m for row in self.dashboard_log() if (m := re.fullmatch(r"\[INFO\] Publish completed: (\d+) files \(deleted (\d+)\)", row))),
            None))
        self.assertEqual(self.service("publish-count", EMAIL), 1)
        if builds_before == 0 and self.service("build-count", EMAIL) == 0:
            # With no site built yet the service publishes the files it holds.
            self.assertEqual(line.groups(), ("2", "0"))
        self.find("Publish")
        self.shot("dashboard-debug-log")

        # Stop: the status says so.
        self.click("Stop Sync")
        self.wait_status_row("Sync paused\nJust now")
        self.wait_log_row("[INFO] Sync stopped")
        self.find("Start Sync")


if __name__ == "__main__":
    main()
