"""Journey: the settings a user keeps. The theme and the debug-log switch survive a restart; an
update found on a loopback release host is refused when its archive does not match its
signature and installed when it does; signing out from Settings leaves no account behind."""
import filecmp
import json
import os
import shutil
import stat
import urllib.error
import urllib.parse

from fixture import APP, EMAIL, Journey, main, wait_for
from release_host import MANIFEST_PATH, ReleaseHost, SigningKey, tar_gz

# What the release puts in place of the executable: a stand-in program, so that what was
# installed is known to the byte.
NEW_EXECUTABLE = b"#!/bin/sh\necho 'Kelvo, the release the journey installed'\n"
TAMPERED_EXECUTABLE = b"#!/bin/sh\necho 'not what was signed'\n"
NOTES = "Faster sync and a calmer dashboard"


def next_patch(version):
    major, minor, patch = version.split(".")
    return f"{major}.{minor}.{int(patch) + 1}"


class SettingsJourney(Journey):

    def setUp(self):
        super().setUp()
        self.service.create_account()
        # An install replaces the running executable: the journey runs a copy of its own.
        self.executable = os.path.join(self.mkdir("bin"), "kelvo")
        shutil.copy2(APP, self.executable)

    # ---- what the user sees -----------------------------------------------------------------

    def theme(self):
        return self.js("return document.documentElement.getAttribute('data-theme')")

    def pressed(self, label):
        return self.find(label).get_attribute("aria-pressed")

    def debug_switch(self):
        """The switch, once it has replaced the spinner shown while the setting is read."""
        return wait_for("the debug-log switch", lambda: next(iter(self.driver.find_elements(
            "css selector", '[role="switch"][aria-label="Show Debug Logs"]')), None))

    def open_settings(self):
        self.navigate("Settings")
        self.wait_text("Manage your Kelvo app preferences")

    def open_dashboard(self):
        self.navigate("Dashboard")
        self.wait_text("Welcome back")

    def restart(self, env=None):
        self.quit_app()
        self.launch(env=env, binary=self.executable)

    # ---- the journey ------------------------------------------------------------------------

    def test_theme_debug_logs_update_and_sign_out(self):
        self.launch(binary=self.executable)
        self.sign_in()
        self.wait_text("Welcome back")
        self.assertNotIn("Debug Logs", self.text())

        # (a) The theme: "System" at first (what the desktop prefers: light on the test display),
        # then Dark.
        system = "dark" if self.js("return matchMedia('(prefers-color-scheme: dark)').matches") else "light"
        self.open_settings()
        self.assertEqual(self.pressed("System"), "true")
        self.wait_text(f"Currently using {system} mode based on your system preferences")
        self.assertEqual(self.theme(), system)
        self.click("Light" if system == "dark" else "Dark")
        self.click("Dark")
        wait_for("the dark theme", lambda: self.theme() == "dark")
        self.assertEqual((self.pressed("Dark"), self.pressed("System")), ("true", "false"))
        self.assertNotIn("Currently using", self.text())

        # (b) The debug-log switch: saved in the settings file, shown on the dashboard.
        switch = self.debug_switch()
        self.assertEqual(switch.get_attribute("aria-checked"), "false")
        self.assertFalse(self.read_settings().get("show_debug_logs", False))
        switch.click()
        wait_for("the switch on", lambda: self.debug_switch().get_attribute("aria-checked") == "true")
        settings = self.read_settings()
        self.assertEqual((settings["show_debug_logs"], settings["api_base_url"]), (True, self.service.address))
        # The view is taller than the window: one picture from its top, one from its end.
        self.js("for (const e of document.querySelectorAll('*')) if (e.scrollTop) e.scrollTop = 0")
        self.shot("settings")
        self.js("document.scrollingElement.scrollTop = document.scrollingElement.scrollHeight")
        self.shot("settings-end")

        self.open_dashboard()
        self.wait_text("Debug Logs")
        self.wait_text("No logs yet...")
        self.click("Choose Folder")
        self.wait_text(f"Folder selected: {self.site}")
        self.assertIn("[INFO]", self.text())

        # Both survive a restart in the same home.
        self.restart()
        wait_for("the dark theme after the restart", lambda: self.theme() == "dark")
        self.wait_text("Welcome back")
        self.wait_text("Debug Logs")
        self.assertIs(self.call("get_show_debug_logs"), True)
        self.open_settings()
        self.assertEqual((self.pressed("Dark"), self.pressed("Light"), self.pressed("System")),
                         ("true", "false", "false"))
        self.assertEqual(self.debug_switch().get_attribute("aria-checked"), "true")

        # Switched off again: the panel goes, the file and the command say so after a restart.
        self.debug_switch().click()
        wait_for("the switch off", lambda: self.debug_switch().get_attribute("aria-checked") == "false")
        self.assertIs(self.read_settings()["show_debug_logs"], False)
        self.open_dashboard()
        self.click("Choose Folder")
        self.wait_text(self.site)  # the choice is made and shown; with the panel it would be logged
        self.assertNotIn("Debug Logs", self.text())
        self.assertNotIn("Folder selected:", self.text())
        version = self.version_shown()

        # (c) A newer release on the loopback host. Its first archive is not the one signed.
        releases = self.mkdir("releases")
        host = ReleaseHost(releases)
        self.addCleanup(host.stop)
        key = SigningKey(releases)
        new_version = next_patch(version)
        archive = tar_gz({"kelvo": NEW_EXECUTABLE, "README": b"Kelvo release notes\n"})
        tampered = tar_gz({"kelvo": TAMPERED_EXECUTABLE})
        archive_url = host.publish(new_version, tampered, key, notes=NOTES, signed=archive)

        self.restart(env=host.env(key))
        self.wait_text(f"Update available — version {new_version}")
        self.wait_text(NOTES)
        self.shot("update")

        self.open_settings()
        self.click("Check for Updates")
        self.wait_text("Could not check for updates: the downloaded update failed its signature check, "
                       "so nothing was installed.")
        self.assertNotIn("Update downloaded", self.text())
        self.assertTrue(filecmp.cmp(self.executable, APP, shallow=False), "a refused update changed the executable")
        self.assertEqual(os.listdir(os.path.dirname(self.executable)), ["kelvo"])

        # The host now serves the signed archive; the banner installs it.
        host.publish(new_version, archive, key, notes=NOTES)
        before = len(host.requested())
        self.click("Update Now")
        shown = wait_for("the install's outcome", lambda: next(
            (t for t in ("Update downloaded successfully", "Update check failed") if t in self.text()), None))
        self.assertEqual(shown, "Update downloaded successfully", self.text())
        self.wait_text("The app will restart to complete the installation")
        with open(self.executable, "rb") as f:
            self.assertEqual(f.read(), NEW_EXECUTABLE)
        self.assertEqual(stat.S_IMODE(os.stat(self.executable).st_mode), 0o755)
        self.assertEqual(os.listdir(os.path.dirname(self.executable)), ["kelvo"])
        self.assertEqual(host.requested()[before:], [MANIFEST_PATH, urllib.parse.urlparse(archive_url).path])
        self.app.wait_log(f'Installed update {new_version} at "{self.executable}"')

        # The release withdrawn (its manifest answers 404): the settings' check finds nothing to do.
        host.serve(MANIFEST_PATH, b"", status=404)
        self.click("Check for Updates")
        self.wait_text("You're already on the latest version!")
        self.assertNotIn("signature check", self.text())

        # (d) Sign out from Settings: back to the sign-in card, the account gone from this machine
        # and its session ended on the service.
        with open(self.credentials_path) as f:
            token = json.load(f)["tokens"]["access_token"]
        self.service("clear-requests")
        self.click("Sign Out")
        self.wait_text("Sign in to your Kelvo account")
        self.assertFalse(os.path.exists(self.credentials_path), "the credentials file is still there")
        self.assertIsNone(self.call("check_auth"))
        self.assertEqual(self.service("requests", "POST", "/api/auth/logout"), ["POST /api/auth/logout"])
        with self.assertRaises(urllib.error.HTTPError) as refused:
            self.service.api("GET", "/api/sync/subdomain", token=token)
        self.assertEqual(refused.exception.code, 401)
        self.assertNotIn(EMAIL, self.text())

    def version_shown(self):
        self.open_settings()
        line = wait_for("the version in About", lambda: next(
            (line for line in self.text().splitlines() if line.startswith("Version ") and len(line) > 8), None))
        return line.removeprefix("Version ")


if __name__ == "__main__":
    main()
