"""The shared fixture of the user journeys: the real application in its window (Xvfb, its own
session bus, WebKitGTK's WebDriver) against the stand-in service as a child process, each run
in temporary settings and data folders.

Run one journey: dbus-run-session -- /usr/bin/python3 journey_account_test.py
KELVO_APP and KELVO_STANDIN name the executables (CTest sets them); KELVO_E2E_SHOTS names the
folder that receives the screenshots (none are taken without it)."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "shell", "gui"))

from selenium.common.exceptions import StaleElementReferenceException, WebDriverException  # noqa: E402
from selenium.webdriver.common.actions.action_builder import ActionBuilder  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

from harness import DEADLINE, DOUBLE_CLICK_DISTANCE, DOUBLE_CLICK_MS, App, Tray, Watcher, XInput, close_until_hidden, free_port, settled_picture, start_display, wait_for  # noqa: E402

APP = os.environ.get("KELVO_APP", "build/app/kelvo")
STANDIN = os.environ.get("KELVO_STANDIN", "build/testing/standin/kelvo-standin")
SHOTS = os.environ.get("KELVO_E2E_SHOTS")

EMAIL = "maya@kelvo.test"
PASSWORD = "correct horse 42"

# A site's home page source: a heading, a paragraph, a second heading, a paragraph.
ALLOTMENT = ("# The Allotment\n"
             "\n"
             "Notes from the garden, kept through the seasons.\n"
             "\n"
             "## What grows here\n"
             "\n"
             "Tomatoes, beans and a stubborn fig tree.\n")

# The page editor's canvas. WebDriver cannot hand out the canvas's elements themselves (the
# editor makes them with the outer window's document), so scripts reach into it and clicks
# go to points on the screen.
CANVAS = "document.querySelector('.gjs-frame')"


class Service:
    """kelvo-standin in a child process, its state in a folder of its own so that it can be
    taken down and brought back on the same address (the service down, as a user meets it),
    and controlled through its --control channel."""

    def __init__(self, data_dir):
        self.data_dir = data_dir
        self.port = free_port()
        self.proc = None
        self.log_path = os.path.join(data_dir, "..", "standin.log")
        self.up()

    @property
    def address(self):
        return f"http://127.0.0.1:{self.port}"

    def up(self):
        assert self.proc is None, "the stand-in is running already"
        with open(self.log_path, "a") as log:
            self.proc = subprocess.Popen(
                [STANDIN, "--port", str(self.port), "--data", self.data_dir, "--control"],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log, text=True)
        line = self.proc.stdout.readline().strip()
        assert line == self.address, f"stand-in printed {line!r}"

    def down(self):
        """Stops the service (its state is kept); connections are refused until up()."""
        self.proc.stdin.close()
        assert self.proc.wait(DEADLINE) == 0
        self.proc.stdout.close()
        self.proc = None

    def __call__(self, *words):
        """One control command; its value, or AssertionError with the stand-in's answer."""
        self.proc.stdin.write(" ".join(str(w) for w in words) + "\n")
        self.proc.stdin.flush()
        reply = json.loads(self.proc.stdout.readline())
        assert reply["ok"], reply
        return reply["value"]

    def api(self, method, path, body=None, token=None):
        """A request to the service as another client of the account would make it."""
        request = urllib.request.Request(self.address + path, method=method,
                                         data=None if body is None else json.dumps(body).encode())
        request.add_header("Content-Type", "application/json")
        if token:
            request.add_header("Authorization", f"Bearer {token}")
        with urllib.request.urlopen(request, timeout=DEADLINE) as reply:
            return json.loads(reply.read())

    def create_account(self, email=EMAIL, password=PASSWORD):
        return self.api("POST", "/api/auth/signup", {"email": email, "password": password})

    def stop(self):
        if self.proc is not None:
            self.down()


class Journey(unittest.TestCase):
    """Each journey gets a stand-in, a tray watcher and a home of its own (settings, data, the
    site folder); `launch()` starts the application in it, again after `quit_app()` for a
    restart."""

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="kelvo-e2e-")
        self.addCleanup(self.keep_or_remove_home)
        self.service = Service(self.mkdir("standin"))
        self.addCleanup(self.service.stop)
        self.watcher = Watcher()
        self.addCleanup(self.watcher.stop)
        self.site = self.mkdir("site")
        self.app = None
        self.settings_path = os.path.join(self.home, "config", "kelvo-client", "config.json")
        self.write_settings({"api_base_url": self.service.address})

    def keep_or_remove_home(self):
        # A failed journey keeps its logs (application, stand-in) for the reader of the test log.
        failed = any(error for _, error in getattr(self._outcome, "errors", []) if error) or \
            any(getattr(getattr(self._outcome, "result", None), kind, None) for kind in ("failures", "errors"))
        if failed:
            print(f"\nkept {self.home} (out.log, err.log, standin.log)", file=sys.stderr)
        else:
            shutil.rmtree(self.home, ignore_errors=True)

    def mkdir(self, name):
        path = os.path.join(self.home, name)
        os.makedirs(path, exist_ok=True)
        return path

    def write_settings(self, settings):
        os.makedirs(os.path.dirname(self.settings_path), exist_ok=True)
        with open(self.settings_path, "w") as f:
            json.dump(settings, f, indent=2)

    def read_settings(self):
        with open(self.settings_path) as f:
            return json.load(f)

    # ---- the application ------------------------------------------------------------------

    def launch(self, env=None, binary=None):
        """Starts the application (the folder picker answers with the site folder) and attaches
        WebDriver once its page has loaded. `binary` runs another copy of the executable (one
        an update may replace)."""
        full_env = {"KELVO_TEST_FOLDER": self.site}
        full_env.update(env or {})
        self.app = App(binary or APP, env=full_env, home=self.home).start()
        self.addCleanup(self.app.stop)
        try:
            self.tray = Tray(*self.watcher.next_item())
        except AssertionError as e:
            raise AssertionError(f"{e}; the application's log ends:\n{self.app_log_tail()}") from None
        self.driver = self.app.attach()
        wait_for("the page", lambda: self.js("return document.readyState") == "complete")
        return self.app

    def app_log_tail(self, lines=80):
        """The last lines of this start's log (its output, then its error output), with its exit
        status when it has ended."""
        out = self.app.stdout().splitlines()[-lines:]
        err = self.app.stderr().splitlines()[-lines:]
        status = self.app.proc.poll()
        ended = "running" if status is None else f"ended with status {status}"
        return "\n".join([f"({ended})", f"--- {os.path.basename(self.app.log_path)}", *out,
                          f"--- {os.path.basename(self.app.err_path)}", *err])

    def quit_app(self):
        """Quits through the tray, as a user ends the application; asserts exit status 0."""
        self.tray.click("Quit Kelvo")
        self.assertEqual(self.app.wait_exit(), 0)
        self.app.stop()

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def call(self, cmd, args=None):
        """A bridge call as the page makes it, decoded: the value, or AssertionError."""
        reply = json.loads(self.app.call(cmd, args))
        assert reply["ok"], reply
        return reply.get("value")

    # ---- reading and using the page -------------------------------------------------------

    def text(self):
        return self.js("return document.body.innerText")

    def wait_text(self, text, timeout=DEADLINE):
        wait_for(f"{text!r} on the page", lambda: text in self.text(), timeout)

    def wait_no_text(self, text, timeout=DEADLINE):
        wait_for(f"{text!r} gone from the page", lambda: text not in self.text(), timeout)

    def find(self, text, tag="*"):
        """The innermost visible element of that tag whose own text is `text` (spaces trimmed)."""
        def look():
            for el in self.driver.find_elements(By.XPATH, f"//{tag}[normalize-space(.)={xpath_literal(text)}]"):
                try:
                    if el.is_displayed():
                        return el
                except StaleElementReferenceException:
                    pass
            return None
        return wait_for(f"{tag} {text!r}", look)

    def click_if_shown(self, text, tag="button"):
        """Clicks that element if it is on the page and enabled now; whether it did."""
        for el in self.driver.find_elements(By.XPATH, f"//{tag}[normalize-space(.)={xpath_literal(text)}]"):
            try:
                if el.is_displayed() and el.is_enabled():
                    el.click()
                    return True
            except WebDriverException:
                pass
        return False

    def click(self, text, tag="button"):
        """Clicks the visible element showing that text (a button unless told), once enabled."""
        def ready():
            el = self.find(text, tag)
            return el if el.is_enabled() else None
        el = wait_for(f"{text!r} enabled", ready)
        try:
            el.click()
        except WebDriverException:
            # Covered by a transient overlay (a toast, an animation): click as the page would.
            self.js("arguments[0].click()", el)

    def click_label(self, label):
        """Clicks the control named by its aria-label or title (the icon buttons)."""
        el = wait_for(f"control {label!r}", lambda: next(
            (e for e in self.driver.find_elements(By.CSS_SELECTOR, f'[aria-label="{label}"], [title="{label}"]')
             if e.is_displayed()), None))
        el.click()

    def fill(self, css, value):
        """Types into the field as a user does (select all, replace): React sees real input."""
        el = wait_for(f"field {css}", lambda: next(
            (e for e in self.driver.find_elements(By.CSS_SELECTOR, css) if e.is_displayed()), None))
        el.click()
        el.send_keys(Keys.CONTROL, "a")
        el.send_keys(Keys.DELETE)
        el.send_keys(value)
        return el

    def navigate(self, view):
        """Opens a view from the rail: "Dashboard", "Domains", "Visual Editor", "Settings"."""
        self.click_label(view)

    def sign_in(self, email=EMAIL, password=PASSWORD):
        self.wait_text("Sign in to your Kelvo account")
        self.fill("#email", email)
        self.fill("#password", password)
        self.click("Sign In")

    def start_watching(self):
        """Signs in, chooses the site folder (the picker answers with it) and starts syncing."""
        self.sign_in()
        self.click("Choose Folder")
        self.click("Start Sync")
        self.wait_text("Watching for changes")

    def shot(self, name):
        """Keeps the window as it is now in the light and the dark theme (name-light.png,
        name-dark.png), then restores the theme it had."""
        if not SHOTS:
            return
        os.makedirs(SHOTS, exist_ok=True)
        # A view just switched to may not be painted yet: its images loaded and two frames drawn.
        wait_for("the page's images", lambda: self.js("return [...document.images].every((i) => i.complete)"))
        self.driver.execute_async_script(
            "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));")
        before = self.js("return document.documentElement.getAttribute('data-theme')")
        # Taken from the display, not through WebDriver (see settled_picture); each picture
        # waits for the theme's change to reach the window.
        picture = settled_picture("Kelvo") if before == "dark" else None
        for theme in ("light", "dark"):
            self.js("document.documentElement.setAttribute('data-theme', arguments[0])", theme)
            # The views' colour transitions run to their end (looping animations are left be).
            self.driver.execute_async_script(
                "const done = arguments[0];"
                "requestAnimationFrame(() => Promise.allSettled(document.getAnimations()"
                "  .filter((a) => a instanceof CSSTransition).map((a) => a.finished))"
                "  .then(() => requestAnimationFrame(() => requestAnimationFrame(() => done()))));")
            picture = settled_picture("Kelvo", unlike=picture)
            picture.save(os.path.join(SHOTS, f"{name}-{theme}.png"))
        self.js("document.documentElement.setAttribute('data-theme', arguments[0])", before)

    def messages(self, role):
        """The texts of the visible elements with that role ("alert", "status"), in page order."""
        return self.js("return [...document.querySelectorAll(`[role=${arguments[0]}]`)]"
                       "  .filter((e) => e.offsetParent !== null).map((e) => e.innerText.trim())", role)

    def visibility(self):
        return self.js("return document.visibilityState")

    def close_window(self):
        """Closes the window as the window manager's close button does; waits until it is hidden."""
        close_until_hidden("Kelvo", lambda: self.visibility() == "hidden")

    def wait_shown(self):
        wait_for("the window shown", lambda: self.visibility() == "visible")

    def opened(self, path):
        """The lines of a record at `path`: KELVO_TEST_OPENED's (links opened outside the app) or
        a stub program's (its arguments)."""
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return f.read().splitlines()

    def stub_program(self, name):
        """An executable `name` that appends its arguments, one a line, to the returned file;
        launch(env={"PATH": self.stub_path()}) finds it before the system's (as xdg-open,
        which the application starts to show a folder)."""
        record = os.path.join(self.home, f"{name}.args")
        path = os.path.join(self.mkdir("bin"), name)
        with open(path, "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$@\" >> '{record}'\n")
        os.chmod(path, 0o755)
        return record

    def stub_path(self):
        return os.path.join(self.home, "bin") + os.pathsep + os.environ["PATH"]

    @property
    def credentials_path(self):
        return os.path.join(self.home, "data", "kelvo-client", "credentials.json")

    def dashboard_log(self):
        """The rows of the dashboard's debug log panel, each "[LEVEL] message" (time left out)."""
        return self.js("return [...document.querySelectorAll('[role=log] > div')]"
                       ".map((row) => [...row.children].slice(1).map((part) => part.textContent).join(' '))")

    def wait_log_row(self, row):
        """Waits for that row in the dashboard's debug log panel; the rows on failure."""
        try:
            wait_for(f"{row!r} in the dashboard's log", lambda: row in self.dashboard_log())
        except AssertionError as e:
            raise AssertionError(f"{e}; the log holds {self.dashboard_log()}") from None

    def status_row(self):
        """The dashboard's status line and last-sync text, "Watching for changes\nJust now"."""
        return self.js("return document.querySelector('[data-testid=status-dot]')"
                       "?.parentElement.parentElement.innerText.trim() ?? null")

    def wait_status_row(self, row):
        try:
            wait_for(f"the dashboard's status {row!r}", lambda: self.status_row() == row)
        except AssertionError as e:
            raise AssertionError(f"{e}; it shows {self.status_row()!r}") from None

    def write_site_file(self, name, text):
        """Writes a file of the site folder as a user's editor would."""
        path = os.path.join(self.site, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def wait_on_service(self, name, text):
        """The site folder's file `name` reaches the service under its key, exactly these bytes."""
        key = "/" + name.lower()
        wait_for(f"{key} on the service", lambda: key in self.service("files", EMAIL))
        self.assertEqual(self.service("file", EMAIL, key), text)

    # ---- the visual editor's canvas -------------------------------------------------------

    def canvas(self, script, *args):
        """Runs `script` with the canvas's document as `document`."""
        return self.js(f"return (function(document) {{ {script} }})({CANVAS}.contentDocument)", *args)

    def canvas_heading(self):
        """The canvas page's first heading's text; None before the page is there."""
        return self.js(f"const f = {CANVAS}; const h = f && f.contentDocument && f.contentDocument.querySelector('h1');"
                       "return h ? h.textContent : null")

    def wait_canvas_heading(self, text):
        wait_for(f"{text!r} as the canvas's heading", lambda: self.canvas_heading() == text)

    def home_page(self):
        """The service's rendered homepage; "" before the site is built."""
        return self.site_page("")

    def site_page(self, folder):
        """The service's rendered page of `folder` ("" for the homepage); "" before it is built."""
        return self.service("site-pages", EMAIL).get(f"{folder}/index.html" if folder else "index.html", "")

    def open_editor_on(self, files, built, heading, build_wait=90):
        """A new account watching a site of `files` (name: text), open in the visual editor on
        `heading` once `built()` says the service has built what the journey needs."""
        self.service.create_account()
        self.launch()
        self.start_watching()
        for name, text in files.items():
            self.write_site_file(name, text)
        wait_for("the site built from the sources", built, build_wait)
        self.navigate("Visual Editor")
        self.wait_canvas_heading(heading)

    def open_editor_on_allotment(self, build_wait=90):
        """A new account watching a site of one page, ALLOTMENT, open in the visual editor once
        the service has built it."""
        self.open_editor_on({"index.md": ALLOTMENT}, lambda: "index.html" in self.home_page(), "The Allotment",
                            build_wait)

    def canvas_point(self, selector):
        """Where the end of the first `selector` element's text is, in the window."""
        return self.js(
            f"const f = {CANVAS}; const frame = f.getBoundingClientRect();"
            "const range = f.contentDocument.createRange();"
            "range.selectNodeContents(f.contentDocument.querySelector(arguments[0]));"
            "const rects = range.getClientRects(); const r = rects[rects.length - 1];"
            "return [Math.floor(frame.left + r.right - 2), Math.floor(frame.top + r.top + r.height / 2)]",
            selector)

    def pointer_at(self, x, y, double=False):
        """A click (or double click) at that point of the window."""
        # GTK would join this press to an earlier one on the same spot into a double click: wait
        # that out, as a user clicking again later does.
        last = getattr(self, "_last_press", None)
        if last and abs(last[1] - x) <= DOUBLE_CLICK_DISTANCE and abs(last[2] - y) <= DOUBLE_CLICK_DISTANCE:
            time.sleep(max(0.0, last[0] + DOUBLE_CLICK_MS / 1000 + 0.1 - time.monotonic()))
        actions = ActionBuilder(self.driver)
        actions.pointer_action.move_to_location(int(x), int(y))
        if double:
            actions.pointer_action.double_click()
        else:
            actions.pointer_action.click()
        actions.perform()
        self._last_press = (time.monotonic(), x, y)

    def click_canvas(self, selector):
        self.pointer_at(*self.canvas_point(selector))

    def double_click_canvas(self, selector):
        self.pointer_at(*self.canvas_point(selector), double=True)

    # ---- input by hand --------------------------------------------------------------------
    # WebDriver keeps what it handed out or pointed at reachable in the page; where a test asks
    # what the page lets go, its input comes through the X server and WebDriver only reads.

    def hand(self):
        """Input through the X server into this start's window."""
        app, hand = getattr(self, "_hand", (None, None))
        if app is not self.app:
            if hand is not None:
                hand.close()
            self._hand = (self.app, XInput("Kelvo"))
        return self._hand[1]

    def centre(self, what, script, *args):
        """The centre of the element `script` returns, once it is shown, enabled and uncovered
        there (no toast over it); only its place is read."""
        return wait_for(what, lambda: self.js(
            f"const e = (function() {{ {script} }}).apply(null, arguments);"
            "if (!e || !e.offsetParent || e.disabled) return null;"
            "const r = e.getBoundingClientRect(), x = r.left + r.width / 2, y = r.top + r.height / 2;"
            "return e.contains(document.elementFromPoint(x, y)) ? [x, y] : null", *args))

    def hand_navigate(self, view):
        self.hand().click(*self.centre(f"control {view!r}", "return document.querySelector("
                                       "`[aria-label='${arguments[0]}']`)", view))

    def hand_click(self, text):
        """The enabled button showing that text."""
        self.hand().click(*self.centre(f"button {text!r}", "return [...document.querySelectorAll('button')]"
                                       ".find(b => b.offsetParent && b.textContent.trim() === arguments[0])", text))

    def hand_click_canvas(self, selector, count=1):
        self.hand().click(*self.canvas_point(selector), count)

    def edit_heading_by_hand(self, text):
        """Adds `text` to the end of the canvas page's heading and saves the page, by hand."""
        self.hand_click_canvas("h1", count=2)
        wait_for("the caret in the heading", lambda: self.canvas(
            "const h = document.querySelector('h1');"
            "return h.isContentEditable && document.hasFocus() && document.activeElement === h"))
        self.hand().keys("End")
        self.hand().type(text)
        # WebKit hands key and pointer events to the page in queues of their own: a click could
        # overtake keys still on their way.
        wait_for("the typed text in the heading",
                 lambda: self.canvas("return document.querySelector('h1').textContent").endswith(text))
        self.hand_click_canvas("p")
        wait_for("the heading left", lambda: not self.canvas("return document.querySelector('h1').isContentEditable"))
        self.hand_click("Save Changes")
        self.wait_no_text("Save Changes")


def xpath_literal(text):
    if "'" not in text:
        return f"'{text}'"
    if '"' not in text:
        return f'"{text}"'
    return "concat(" + ", \"'\", ".join(f"'{part}'" for part in text.split("'")) + ")"


def main():
    start_display()
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
