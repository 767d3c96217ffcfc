"""Journey: the README's way through, step by step, with the texts it quotes: sign up, choose
the folder, start syncing, claim a subdomain, publish, an edit saved in the visual editor. Then
the restarts it describes: the next launch asks for the folder again, and once the settings
name it as the README's example does, a launch watches it without a click."""
import json
import os
import re

from editor_steps import BUILD_WAIT, EditorSteps
from fixture import ALLOTMENT, EMAIL, HERE, Journey, main, wait_for

ROOT = os.path.join(HERE, "..", "..", "..")
README = os.path.join(ROOT, "README.md")
# Eight characters, the fewest the README allows.
PASSWORD = "garden42"
SUBDOMAIN = "maya-site"
EDITED = ALLOTMENT.replace("# The Allotment\n", "# The Allotment Notes\n")


def default_service_address():
    """The address the client uses without a settings file."""
    with open(os.path.join(ROOT, "client", "src", "config", "config.h"), encoding="utf-8") as f:
        return re.search(r'kDefaultApiBaseUrl = "([^"]+)"', f.read()).group(1)


class WayThrough:
    """The README's section "The way through": the quoted texts of each numbered step and the
    settings example. Each text the journey uses is taken through `says`, so that a text the
    README quotes but the journey never meets is found at the end."""

    def __init__(self, path):
        with open(path, encoding="utf-8") as f:
            text = f.read()
        section = text.split("\n### The way through\n", 1)[1].split("\n### ", 1)[0]
        blocks = re.findall(r"```json\n(.*?)\n\s*```", section, re.S)
        assert len(blocks) == 1, f"the section holds {len(blocks)} JSON examples"
        self.example = json.loads(blocks[0])
        prose = re.sub(r"```.*?```", "", section, flags=re.S)
        parts = re.split(r"^(\d+)\. ", prose, flags=re.M)[1:]
        self.quotes = {int(number): [" ".join(q.split()) for q in re.findall(r'"([^"]+)"', body)]
                       for number, body in zip(parts[::2], parts[1::2])}
        assert sorted(self.quotes) == [1, 2, 3, 4, 5], self.quotes
        self.used = set()

    def says(self, step, text):
        assert text in self.quotes[step], f"step {step} of the README quotes {self.quotes[step]}, not {text!r}"
        self.used.add((step, text))
        return text

    def unused(self):
        return sorted({(step, q) for step, quotes in self.quotes.items() for q in quotes} - self.used)


class ReadmeJourney(EditorSteps, Journey):
    def test_the_way_through(self):
        readme = WayThrough(README)
        self.write_site_file("about.md", "# About\n\nA garden diary.\n")
        self.launch()

        # 1. Sign up with a password of eight characters; seven are refused before anything is sent.
        self.wait_text("Sign in to your Kelvo account")
        self.click(readme.says(1, "Sign up"))
        self.fill("#email", EMAIL)
        self.fill("#password", PASSWORD[:7])
        self.fill("#confirmPassword", PASSWORD[:7])
        self.click(readme.says(1, "Create Account"))
        self.assertEqual(wait_for("the card's message", lambda: self.messages("alert")),
                         ["Password must be at least 8 characters"])
        self.assertEqual(self.service("requests", "POST", "/api/auth/signup"), [])
        self.fill("#password", PASSWORD)
        self.fill("#confirmPassword", PASSWORD)
        self.click("Create Account")
        self.wait_text("Welcome to Kelvo")

        # 2. Choose Folder (the picker answers with the site folder); Start Sync sends what the
        # service lacks, then every later change.
        self.wait_text(readme.says(2, "Select your site folder"))
        self.click(readme.says(2, "Choose Folder"))
        self.click(readme.says(2, "Start Sync"))
        self.wait_status_row("Watching for changes\nJust now")
        self.wait_on_service("about.md", "# About\n\nA garden diary.\n")
        # A new file changes the site's make-up: the service is asked to build it.
        self.write_site_file("index.md", ALLOTMENT)
        self.wait_on_service("index.md", ALLOTMENT)

        # 3. A subdomain claimed in Domains, while the build waits for the folder to be quiet.
        self.navigate("Domains")
        self.fill("#subdomain", SUBDOMAIN)
        self.click(readme.says(3, "Claim"))
        wait_for("the subdomain claimed",
                 lambda: f"Successfully claimed {SUBDOMAIN}.kelvo.example" in self.messages("status"))
        self.assertEqual(self.service("subdomain", EMAIL), SUBDOMAIN)

        # 4. Publish on the Dashboard, which shows the site's address.
        self.navigate("Dashboard")
        self.wait_text(f"https://{SUBDOMAIN}.kelvo.example")
        wait_for("the site built from the sources", lambda: "index.html" in self.home_page(), BUILD_WAIT)
        self.click(readme.says(4, "Publish"))
        wait_for("the site published", lambda: any(
            re.fullmatch(r"Site published: \d+ files\.", m) for m in self.messages("status")))
        self.assertEqual(self.service("publish-count", EMAIL), 1)

        # 5. A page picked in the tree, its heading edited in the canvas and saved: the local
        # source holds exactly the edit, and the service has the page and the source.
        self.navigate("Visual Editor")
        self.choose_in_tree("Homepage")
        self.wait_canvas_heading("The Allotment")
        self.type_at_end("h1", " Notes")
        self.click(readme.says(5, "Save Changes"))
        self.wait_no_text("Save Changes")
        index = os.path.join(self.site, "index.md")
        try:
            wait_for("the edit in the local source", lambda: open(index, "rb").read() == EDITED.encode())
        except AssertionError:
            self.assertEqual(open(index, "rb").read().decode(), EDITED)
            raise
        wait_for("the edited page on the service", lambda: "<h1>The Allotment Notes</h1>" in self.home_page())
        self.wait_on_service("index.md", EDITED)

        # The chosen folder lasts until Kelvo ends: the next launch asks for it again, and once
        # chosen again Start Sync watches it.
        self.quit_app()
        self.launch()
        self.navigate("Dashboard")
        self.wait_text(readme.says(2, "Select your site folder"))
        self.app.wait_log("No folder configured, skipping auto-start")
        self.click("Choose Folder")
        self.wait_status_row("Sync paused\nNever synced")
        self.click("Start Sync")
        self.wait_status_row("Watching for changes\nJust now")
        self.write_site_file("beans.md", "# Beans\n\nRunner beans climb the hazel poles.\n")
        self.wait_on_service("beans.md", "# Beans\n\nRunner beans climb the hazel poles.\n")
        # Stopped before quitting: the folder named in the settings is watched all the same.
        self.click(readme.says(2, "Stop Sync"))
        self.wait_status_row("Sync paused\nJust now")
        self.quit_app()

        # The settings file as the README's example has it, with this journey's service and folder.
        self.assertEqual(set(readme.example), {"api_base_url", "root_folder"})
        self.assertEqual(readme.example["api_base_url"], default_service_address())
        self.assertTrue(os.path.isabs(readme.example["root_folder"]), readme.example)
        self.write_settings(dict(readme.example, api_base_url=self.service.address, root_folder=self.site))
        self.launch()
        self.navigate("Dashboard")
        self.wait_status_row("Watching for changes\nJust now")
        self.app.wait_log("Auto-start: Watch started successfully")
        self.assertNotIn("Select your site folder", self.text())
        self.write_site_file("figs.md", "# Figs\n\nThe fig tree fruits twice.\n")
        self.wait_on_service("figs.md", "# Figs\n\nThe fig tree fruits twice.\n")
        self.assertEqual(sorted(self.service("files", EMAIL)),
                         ["/about.md", "/beans.md", "/figs.md", "/index.md"])

        self.assertEqual(readme.unused(), [], "texts the README quotes that the journey never met")


if __name__ == "__main__":
    main()
