"""Journey: faults as a user meets them - the service down while syncing and while the visual
editor loads a page, and the session expiring while the application is in use."""
import os

from fixture import EMAIL, Journey, main, wait_for

INDEX = "# Maya's garden\n\nNotes from the allotment.\n"
FROST = "# Frost\n\nFleece over the beds tonight.\n"


class FaultsJourney(Journey):
    def test_faults_seen_by_the_user(self):
        self.service.create_account()
        self.write_site_file("index.md", INDEX)
        self.write_settings({"api_base_url": self.service.address, "show_debug_logs": True})
        self.launch()
        self.sign_in()
        self.click("Choose Folder")
        self.click("Start Sync")
        self.wait_on_service("index.md", INDEX)
        self.wait_status_row("Watching for changes\nJust now")

        self.service_down_during_a_sync()
        self.service_down_during_a_page_load()
        self.session_expired_mid_use()

    def service_down_during_a_sync(self):
        self.service.down()
        self.write_site_file("frost.md", FROST)
        self.app.wait_log("Failed to sync frost.md: ")
        # A poll round meets the refusal too (the log is read anew: count this round's lines).
        polls = self.app.stdout().count("Failed to fetch custom domain from server: ")
        wait_for("a dashboard poll while down",
                 lambda: self.app.stdout().count("Failed to fetch custom domain from server: ") > polls)
        # The pass that could not send the file is no sync: the last-sync text stays the first
        # pass's (a minute may have gone by since).
        self.assertIn(self.status_row(), ("Watching for changes\nJust now", "Watching for changes\n1m ago"))
        self.assertEqual(self.dashboard_log(), [f"[INFO] Folder selected: {self.site}", "[INFO] Sync started"])
        # Nothing lost locally.
        self.assertEqual(self.read("frost.md"), FROST)
        self.assertEqual(self.read("index.md"), INDEX)

        # Back up: the file goes by itself, the user does nothing.
        self.service.up()
        self.wait_on_service("frost.md", FROST)
        self.app.wait_log("Retrying sync of 1 unsent files")
        self.wait_status_row("Watching for changes\nJust now")
        self.assertEqual(sorted(self.service("files", EMAIL)), ["/frost.md", "/index.md"])

    def service_down_during_a_page_load(self):
        # The new file armed the site build; the stand-in's builder makes the pages from the
        # synced folder once the client asks for it (30 s after the change).
        wait_for("the site built", lambda: "index.html" in self.service("site-pages", EMAIL), 75)
        self.navigate("Visual Editor")
        # The builder renders the heading with a typographic apostrophe.
        wait_for("the home page in the editor's canvas", lambda: "Maya\u2019s garden" in self.canvas_text())
        self.app.wait_log("Fetched site page: index.html (")
        shown = self.canvas_text()
        self.assertIn("Notes from the allotment.\n", shown)
        self.assertIn("frost", shown, "the home page lists the folder's other pages")

        # Down: the page opened once comes from the cache.
        self.service.down()
        self.click_label("Reload")
        self.app.wait_log("Falling back to cached site page index.html: ")
        wait_for("the cached home page in the canvas", lambda: self.canvas_text() == shown)
        self.assertNotIn("Something went wrong", self.text())
        self.service.up()

    def session_expired_mid_use(self):
        self.navigate("Dashboard")
        self.wait_text("Welcome back")
        self.service("expire-session", EMAIL)
        # The dashboard's poll meets the refusal and the stored sign-in goes...
        self.app.wait_log("Refresh token expired, clearing credentials")
        # ...and the user is back at the sign-in card: the interface meets the refusal itself
        # (the poll's answer), or the next thing the user does brings them there, whichever
        # comes first.
        card = "Sign in to your Kelvo account to continue"
        wait_for("the sign-in card or Publish clicked",
                 lambda: card in self.text() or self.click_if_shown("Publish"))
        self.wait_text(card)
        self.assertNotIn("SYNCING FOLDER", self.text())
        self.assertEqual(self.service("publish-count", EMAIL), 0)
        self.sign_in()
        self.wait_text("Welcome back")
        self.wait_text(EMAIL)
        # The folder stays chosen; the sign-out stopped the sync, and the new session resumes it
        # by itself, whether the poll or the user's click met the refusal first.
        self.find(self.site, "p")
        wait_for("the sync resumed", lambda: self.status_row().startswith("Watching for changes\n"))
        self.write_site_file("thaw.md", "# Thaw\n")
        self.wait_on_service("thaw.md", "# Thaw\n")

    # ---- helpers --------------------------------------------------------------------------

    def read(self, name):
        with open(os.path.join(self.site, name)) as f:
            return f.read()

    def canvas_text(self):
        """The text of the page in the visual editor's canvas (empty while none is shown)."""
        return self.js("const frame = document.querySelector('iframe.gjs-frame');"
                       "return frame?.contentDocument?.body?.innerText ?? '';")


if __name__ == "__main__":
    main()
