"""The real application in its window under a test display and session bus.

Run one test: dbus-run-session -- /usr/bin/python3 shell_gui_test.py BridgeTest.test_round_trip
KELVO_APP names the executable (CTest sets it)."""
import hashlib
import http.server
import json
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import dbus
from Xlib import X, display

from harness import (RELAY_CALL, App, SessionManager, Tray, Watcher, XEmbedTray, XInput, close_until_ended,
                     close_until_hidden, close_window, focused_window, log_lines, start_display, top_window, wait_for)

BINARY = os.environ.get("KELVO_APP", "build/app/kelvo")
# A library that makes the tray indicator's session bus arrive late (late_bus.c); CTest sets it.
LATE_BUS = os.environ.get("KELVO_LATE_BUS", "build/app/tests/shell/kelvo_late_bus.so")

LISTEN = ("window.__events = [];"
          "window.addEventListener('kelvo-event', (e) => window.__events.push(e.detail));")


class AppTest(unittest.TestCase):
    """Each test gets a fresh application with its own folders and, unless told, its tray watched."""

    env = {}
    automation = True
    start_at_setup = True
    tray_host = True

    def setUp(self):
        if self.tray_host:
            self.watcher = Watcher()
            self.addCleanup(self.watcher.stop)
        if self.start_at_setup:
            self.app = self.start_app()

    def start_app(self, home=None):
        app = App(BINARY, env=self.env, automation=self.automation, home=home).start()
        self.addCleanup(app.stop)
        if self.tray_host:
            self.tray = Tray(*self.watcher.next_item())
        if self.automation:
            self.driver = app.attach()
            wait_for("the page", lambda: self.driver.execute_script("return document.readyState") == "complete")
        return app

    def temp_home(self):
        home = tempfile.mkdtemp(prefix="kelvo-gui-home-")
        self.addCleanup(shutil.rmtree, home, True)
        return home

    def visibility(self):
        return self.driver.execute_script("return document.visibilityState")

    def events(self):
        return self.driver.execute_script("return window.__events")


class PageTest(AppTest):
    def test_page_is_served_from_the_app_scheme(self):
        self.assertEqual(self.driver.current_url, "kelvo://app/index.html")
        self.assertTrue(self.driver.execute_script("return window.isSecureContext"))
        same = self.driver.execute_async_script(
            "const done = arguments[0];"
            "Promise.all(['/', '/settings', '/Favicon.png', '/index.html'].map((p) => fetch(p).then((r) => r.text())))"
            "  .then((t) => done(t.every((x) => x === t[0]) && t[0].length > 0));")
        self.assertTrue(same)
        favicon = self.driver.execute_async_script(
            "const done = arguments[0];"
            "fetch('/favicon.png').then((r) => done([r.status, r.headers.get('content-type')]));")
        self.assertEqual(favicon, [200, "image/png"])


class RestartTest(AppTest):
    start_at_setup = False

    def test_local_storage_survives_a_restart(self):
        home = self.temp_home()
        first = self.start_app(home=home)
        self.driver.execute_script("localStorage.setItem('kelvo-theme', 'dark')")
        self.tray.click("Quit Kelvo")
        self.assertEqual(first.wait_exit(), 0)
        self.start_app(home=home)
        self.assertEqual(self.driver.execute_script("return localStorage.getItem('kelvo-theme')"), "dark")


class BridgeTest(AppTest):
    def test_round_trip_resolves_and_rejects_with_plain_text(self):
        cases = [
            ("app.name", {}, {"ok": True, "value": "Kelvo"}),
            ("app.version", {}, {"ok": True, "value": "0.1.7"}),
            ("window.set_title", {"title": "x"}, {"ok": False, "error": "Command window.set_title not allowed by ACL"}),
            ("tray.new", {}, {"ok": False, "error": "Command tray.new not found"}),
            ("path.home_dir", {}, {"ok": True, "value": self.app.env.get("HOME") or pwd.getpwuid(os.getuid()).pw_dir}),
            # The program's own commands go to the dispatcher and answer from its workers.
            ("no_such_command", {"a": 1}, {"ok": False, "error": "Command no_such_command not found"}),
            ("read_local_source_file", {}, {"ok": False, "error": "invalid args `path` for command "
                                            "`read_local_source_file`: command read_local_source_file missing "
                                            "required key path"}),
            ("opener.open_url", {"url": "file:///etc/passwd"},
             {"ok": False, "error": "Not allowed to open file:///etc/passwd"}),
        ]
        for cmd, args, want in cases:
            with self.subTest(cmd):
                self.assertEqual(json.loads(self.app.call(cmd, args)), want)

    def test_200_parallel_calls_all_answer(self):
        replies = self.driver.execute_async_script(
            RELAY_CALL + "const done = arguments[0];"
            "const post = (cmd) => kelvoCall(cmd, {});"
            "Promise.all(Array.from({length: 200}, (_, i) => post(i % 2 ? 'app.version' : 'no_such_command')))"
            "  .then((r) => done(r.map((t) => JSON.parse(t).value || JSON.parse(t).error)));")
        self.assertEqual(replies, ["Command no_such_command not found", "0.1.7"] * 100)

    def test_events_reach_the_page(self):
        self.driver.execute_script(LISTEN)
        self.app.call("event.emit", {"event": "custom", "payload": {"a": [1, "b"]}})
        for label in ["Sync Now", "Reveal Folder", "Check for Updates", "Settings..."]:
            self.tray.click(label)
        wait_for("five events", lambda: len(self.events()) == 5)
        self.assertEqual(self.events(), [
            {"event": "custom", "payload": {"a": [1, "b"]}},
            {"event": "tray-sync-now", "payload": None},
            {"event": "tray-reveal-folder", "payload": None},
            {"event": "tray-check-update", "payload": None},
            {"event": "tray-open-settings", "payload": None},
        ])


class HooksTest(AppTest):
    def setUp(self):
        self.home = self.temp_home()
        self.opened = os.path.join(self.home, "opened.txt")
        self.env = {"KELVO_TEST_FOLDER": "/srv/my site", "KELVO_TEST_OPENED": self.opened}
        super().setUp()

    def opened_lines(self):
        if not os.path.exists(self.opened):
            return []
        with open(self.opened) as f:
            return f.read().splitlines()

    def test_folder_picker_and_link_opener_answer_through_the_hooks(self):
        self.assertEqual(json.loads(self.app.call("dialog.open", {"directory": True, "multiple": False})),
                         {"ok": True, "value": "/srv/my site"})
        self.assertEqual(json.loads(self.app.call("opener.open_url", {"url": "https://kelvo.example/account"})),
                         {"ok": True, "value": None})
        self.assertEqual(self.opened_lines(), ["https://kelvo.example/account"])

    def test_blank_links_open_outside_and_leaving_the_app_is_refused(self):
        self.driver.execute_script(
            "for (const [id, href, target] of arguments[0]) {"
            "  const a = document.createElement('a'); a.id = id; a.href = href; a.textContent = id;"
            "  if (target) a.target = target;"
            "  document.body.prepend(a);"
            "}",
            [["web", "https://kelvo.example/pricing", "_blank"], ["mail", "mailto:help@kelvo.example", "_blank"],
             ["file", "file:///etc/passwd", "_blank"], ["here", "https://kelvo.example/here", None]])
        for link in ["web", "mail", "file"]:
            self.driver.find_element("id", link).click()
        wait_for("two opened addresses", lambda: len(self.opened_lines()) == 2)
        self.assertEqual(self.opened_lines(), ["https://kelvo.example/pricing", "mailto:help@kelvo.example"])
        self.driver.find_element("id", "here").click()
        self.app.wait_log("Navigation to https://kelvo.example/here refused")
        self.assertEqual(self.driver.current_url, "kelvo://app/index.html")


# What a page's script would do with the bridge: each call by the handler of its own window,
# of its parent and of the top window, and by the relay's event on each of them. Single quotes
# only, so it fits an HTML attribute and a javascript: address alike.
ATTACK_CALLS = [["event.emit", {"event": "attacked"}],
                ["opener.open_url", {"url": "https://attacker.example/stolen"}],
                ["get_access_token", {}]]
ATTACK = ("(function(){var m=function(c){return JSON.stringify({cmd:c[0],args:c[1]})};"
          "var cs=" + json.dumps(ATTACK_CALLS).replace('"', "'") + ";"
          "[window,parent,top].forEach(function(w){cs.forEach(function(c){"
          "try{w.webkit.messageHandlers.kelvo.postMessage(m(c))}catch(e){}"
          "try{w.dispatchEvent(new w.CustomEvent('kelvo-call',"
          "{detail:JSON.stringify({id:0.5,message:m(c)}),cancelable:true}))}catch(e){}"
          "})})})()")
# Page content as it reaches the editor: an inline script, an event-handler attribute and a
# javascript: frame address in each spelling a sanitiser may miss.
ATTACK_HTML = (f'<script>{ATTACK}</script><img src="data:," onerror="{ATTACK}">'
               f'<iframe src=" javascript:{ATTACK}"></iframe><iframe src="JavaScript:{ATTACK}"></iframe>'
               f'<iframe src="java&#9;script:{ATTACK}"></iframe>')
# The top page records what reaches it: events, relay replies (the attack's id is 0.5) and
# the policy's refusals per document.
WATCH = ("window.__events = []; window.__replies = []; window.__refused = [];"
         "window.addEventListener('kelvo-event', (e) => window.__events.push(e.detail));"
         "window.addEventListener('kelvo-reply', (e) => { if (JSON.parse(e.detail).id === 0.5) window.__replies.push(e.detail); });"
         "window.__watch = (doc, name) => doc.addEventListener('securitypolicyviolation',"
         "  (e) => window.__refused.push([name, e.violatedDirective]), true);"
         "window.__watch(document, 'top');")
# The kinds of frame a page's script could run in, made by the top page.
FRAMES = ("const [html, withContent] = arguments;"
          "const add = (id, attrs) => { const f = document.createElement('iframe'); f.id = id;"
          "  for (const [k, v] of Object.entries(attrs)) f.setAttribute(k, v);"
          "  document.body.append(f); return f; };"
          "const content = withContent ? html : '';"
          "if (withContent) document.body.insertAdjacentHTML('beforeend', html);"
          # Written like the editor's canvas: an about:blank frame of the app's origin.
          "const blank = add('blank', {}); blank.contentDocument.open(); window.__watch(blank.contentDocument, 'blank');"
          "blank.contentDocument.write(content); blank.contentDocument.close();"
          "add('same', {srcdoc: content});"
          "add('sandboxed', {sandbox: 'allow-scripts', srcdoc: content});")


class FrameTrustTest(AppTest):
    """Only the app's own top-frame document reaches the native side."""

    def setUp(self):
        self.home = self.temp_home()
        self.opened = os.path.join(self.home, "opened.txt")
        self.env = {"KELVO_TEST_OPENED": self.opened}
        super().setUp()
        self.driver.execute_script(WATCH)

    def assert_nothing_ran(self):
        """A call of the top page's own, behind anything a frame may have posted, then: only its
        effects are there."""
        self.driver.switch_to.default_content()
        self.assertEqual(json.loads(self.app.call("event.emit", {"event": "barrier"})), {"ok": True, "value": None})
        self.assertEqual(json.loads(self.app.call("opener.open_url", {"url": "https://kelvo.example/barrier"})),
                         {"ok": True, "value": None})
        wait_for("the barrier event", lambda: self.js("return window.__events.length") > 0)
        self.assertEqual(self.js("return window.__events"), [{"event": "barrier", "payload": None}])
        self.assertEqual(self.js("return window.__replies"), [])
        with open(self.opened) as f:
            self.assertEqual(f.read().splitlines(), ["https://kelvo.example/barrier"])

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def test_the_top_frame_calls_through_the_relay_and_holds_no_handler(self):
        self.assertEqual(json.loads(self.app.call("app.name")), {"ok": True, "value": "Kelvo"})
        self.assertEqual(json.loads(self.app.call("get_access_token")), {"ok": True, "value": None})
        self.assertEqual(self.js("return typeof (window.webkit && window.webkit.messageHandlers"
                                 " && window.webkit.messageHandlers.kelvo)"), "undefined")

    def test_no_subframe_holds_the_handler(self):
        self.js(FRAMES, "", False)
        for frame in ["blank", "same", "sandboxed"]:
            with self.subTest(frame):
                self.driver.switch_to.default_content()
                self.driver.switch_to.frame(self.driver.find_element("id", frame))
                self.assertEqual(self.js("return typeof (window.webkit && window.webkit.messageHandlers"
                                         " && window.webkit.messageHandlers.kelvo)"), "undefined")
        # A script of the opaque-origin frame (a page's configuration ran in one) tries every way.
        self.driver.switch_to.default_content()
        self.driver.switch_to.frame(self.driver.find_element("id", "sandboxed"))
        self.js(ATTACK)
        self.assert_nothing_ran()

    def test_page_content_runs_no_script_in_any_frame(self):
        self.js(FRAMES, ATTACK_HTML, True)
        # Refused by the policy: in the top document the attribute and the three addresses, in
        # the canvas-like frame also the inline script.
        want = sorted([["top", "script-src-attr"]] + [["top", "script-src-elem"]] * 3 +
                      [["blank", "script-src-attr"]] + [["blank", "script-src-elem"]] * 4)
        wait_for("every refusal", lambda: len(self.js("return window.__refused")) >= len(want))
        self.assertEqual(sorted(self.js("return window.__refused")), want)
        # The srcdoc frames: their documents carry the policy too.
        for frame in ["same", "sandboxed"]:
            with self.subTest(frame):
                self.driver.switch_to.default_content()
                self.driver.switch_to.frame(self.driver.find_element("id", frame))
                wait_for("the frame loaded", lambda: self.js("return document.readyState") == "complete")
                self.assertEqual(self.js("return document.querySelectorAll('iframe').length"), 3)
        self.assert_nothing_ran()

    def test_an_inline_script_in_the_interface_is_refused(self):
        self.js("const s = document.createElement('script'); s.textContent = 'window.__inline = 1;';"
                "document.head.append(s);")
        wait_for("the refusal", lambda: self.js("return window.__refused").count(["top", "script-src-elem"]) == 1)
        self.assertIsNone(self.js("return window.__inline"))

    def test_the_main_frame_never_leaves_the_app(self):
        self.js("window.__marker = 1; location.href = 'about:blank';")
        self.app.wait_log("Navigation to about:blank refused")
        wait_for("the app again", lambda: self.driver.current_url == "kelvo://app/index.html"
                 and self.js("return document.readyState") == "complete")
        self.assertEqual(json.loads(self.app.call("app.name")), {"ok": True, "value": "Kelvo"})


class DevServerTest(AppTest):
    """A development session: the window shows the dev server's page, whose top frame alone
    (of that exact origin) the bridge serves; any other loopback server stays refused."""

    def setUp(self):
        self.served = self.serve("<!doctype html><title>Kelvo</title><p id='from'>dev server</p>")
        self.other = self.serve("<!doctype html><title>Other</title><p id='from'>other server</p>")
        self.dev_address = f"http://127.0.0.1:{self.served}/"
        self.env = {"KELVO_DEV_SERVER": self.dev_address}
        super().setUp()

    def serve(self, page):
        """An HTTP server on a free loopback port answering every GET with `page`."""
        body = page.encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        return server.server_address[1]

    def test_the_window_shows_the_dev_server_and_the_bridge_answers_it(self):
        self.assertEqual(self.driver.current_url, self.dev_address)
        self.assertEqual(self.driver.execute_script("return document.getElementById('from').textContent"),
                         "dev server")
        self.assertEqual(json.loads(self.app.call("app.name")), {"ok": True, "value": "Kelvo"})
        self.assertEqual(json.loads(self.app.call("get_access_token")), {"ok": True, "value": None})
        self.app.wait_log(f"Loading the interface from the development server {self.dev_address}")

    def test_another_loopback_server_is_not_trusted(self):
        other = f"http://127.0.0.1:{self.other}/"
        self.driver.execute_script("location.href = arguments[0];", other)
        self.app.wait_log(f"Navigation to {other} refused")
        self.assertEqual(self.driver.current_url, self.dev_address)
        self.assertEqual(json.loads(self.app.call("app.name")), {"ok": True, "value": "Kelvo"})


class DevServerOffTest(AppTest):
    """Without the switch the dev server's address is any other site: never shown, never served."""

    def test_the_dev_address_is_refused_without_the_switch(self):
        self.driver.execute_script("location.href = 'http://localhost:5173/';")
        self.app.wait_log("Navigation to http://localhost:5173/ refused")
        self.assertEqual(self.driver.current_url, "kelvo://app/index.html")


class PickerEncodingTest(AppTest):
    # The folder's name holds the byte 0xE9 (Latin-1 "é"): not UTF-8.
    env = {"KELVO_TEST_FOLDER": os.fsdecode(b"/srv/caf\xe9")}

    def test_a_folder_name_that_is_not_utf8_is_refused_with_the_reason(self):
        self.assertEqual(json.loads(self.app.call("dialog.open", {"directory": True, "multiple": False})),
                         {"ok": False, "error": "The folder path \"/srv/caf\\xE9\" is not valid UTF-8; rename the "
                                                "folder and choose it again"})


class WindowTest(AppTest):
    def test_window_opens_centred_at_its_configured_size(self):
        self.assertEqual(self.driver.execute_script("return [window.innerWidth, window.innerHeight]"), [1024, 768])
        dpy = display.Display()
        self.addCleanup(dpy.close)
        win = top_window(dpy, "Kelvo")
        hints = win.get_wm_normal_hints()
        self.assertEqual((hints.min_width, hints.min_height), (800, 600))
        geometry = win.get_geometry()
        origin = win.translate_coords(dpy.screen().root, 0, 0)
        screen = dpy.screen()
        # Centred on the 1280x900 test screen.
        self.assertEqual((-origin.x, -origin.y, geometry.width, geometry.height),
                         ((screen.width_in_pixels - 1024) // 2, (screen.height_in_pixels - 768) // 2, 1024, 768))

    def close_until_hidden(self):
        close_until_hidden("Kelvo", lambda: self.visibility() == "hidden")

    def test_close_hides_and_the_tray_brings_it_back(self):
        self.driver.execute_script(LISTEN)
        shows = [("Show Kelvo", lambda: self.tray.click("Show Kelvo")),
                 ("middle click", self.tray.middle_click),
                 ("Settings...", lambda: self.tray.click("Settings..."))]
        for name, show in shows:
            with self.subTest(name):
                self.close_until_hidden()
                self.assertIsNone(self.app.proc.poll())
                show()
                wait_for("shown", lambda: self.visibility() == "visible")
        self.assertIn("INFO app_lib: Window hidden to tray", self.app.stdout())
        self.assertEqual(self.events(), [{"event": "tray-open-settings", "payload": None}])


def window_on_screen(title="Kelvo"):
    dpy = display.Display()
    try:
        top_window(dpy, title)
        return True
    except AssertionError:
        return False
    finally:
        dpy.close()


def windows_on_screen(title="Kelvo"):
    dpy = display.Display()
    try:
        return sum(1 for win in dpy.screen().root.query_tree().children
                   if win.get_wm_name() == title and win.get_attributes().map_state == X.IsViewable)
    finally:
        dpy.close()


def folder_ids(app):
    """The bus ids of a copy on its run's own settings and data folders."""
    def folder_hash(variable):
        folder = os.path.realpath(os.path.join(app.env[variable], "kelvo-client"))
        return hashlib.sha256(folder.encode()).hexdigest()[:16]
    return [f"example.kelvo.app.config_{folder_hash('XDG_CONFIG_HOME')}",
            f"example.kelvo.app.data_{folder_hash('XDG_DATA_HOME')}"]


def kelvo_bus_names():
    return sorted(str(n) for n in dbus.SessionBus().list_names() if str(n).startswith("example.kelvo.app"))


class SingleCopyTest(AppTest):
    """One running copy per settings: a later launch on the same settings shows the running
    copy's window and ends; one on other settings runs beside it."""

    def test_a_launch_on_other_settings_runs_beside_the_first(self):
        self.app.wait_log("INFO app_lib::tray: System tray icon created successfully")
        # Other settings and data folders, the same user's runtime folder (where the locks are).
        other = App(BINARY, automation=False, home=self.temp_home(),
                    env={"XDG_RUNTIME_DIR": self.app.env["XDG_RUNTIME_DIR"]}).start()
        self.addCleanup(other.stop)
        Tray(*self.watcher.next_item())
        other.wait_log("INFO app_lib::tray: System tray icon created successfully")
        wait_for("both windows", lambda: windows_on_screen() == 2)
        self.assertIsNone(self.app.proc.poll())
        self.assertIsNone(other.proc.poll())
        self.assertNotIn("already running", other.stdout())
        # Each copy is known by each of its own folders: on the bus and by its locks.
        names = kelvo_bus_names()
        self.assertEqual(names, sorted(folder_ids(self.app) + folder_ids(other)))
        locks = sorted(os.listdir(os.path.join(self.app.env["XDG_RUNTIME_DIR"], "kelvo")))
        self.assertEqual([f for f in locks if f.endswith(".lock")],
                         sorted(f"instance-{kind}-{n.rsplit('_', 1)[1]}.lock"
                                for n in names for kind in ["config", "data"] if f".{kind}_" in n))

    def test_a_launch_sharing_either_folder_hands_over(self):
        """A launch sharing the settings or the data folder with a running copy hands over to it; where
        its two folders belong to two running copies, to the one on its settings."""
        self.app.wait_log("INFO app_lib::tray: System tray icon created successfully")
        run = self.app.env["XDG_RUNTIME_DIR"]
        other = App(BINARY, automation=False, home=self.temp_home(), env={"XDG_RUNTIME_DIR": run}).start()
        self.addCleanup(other.stop)
        other.wait_log("INFO app_lib::tray: System tray icon created successfully")
        shown = "INFO app_lib: Window brought to the front for another launch"
        fresh = self.temp_home()
        cases = [
            ("the settings folder only", self.app.env["XDG_CONFIG_HOME"], os.path.join(fresh, "data"), self.app),
            ("the data folder only", os.path.join(fresh, "config"), self.app.env["XDG_DATA_HOME"], self.app),
            ("the first's settings, the other's data", self.app.env["XDG_CONFIG_HOME"], other.env["XDG_DATA_HOME"],
             self.app),
            ("the other's settings, the first's data", other.env["XDG_CONFIG_HOME"], self.app.env["XDG_DATA_HOME"],
             other),
        ]
        for i, (name, config, data, running) in enumerate(cases):
            with self.subTest(name):
                before = {id(copy): log_lines(copy.stdout()).count(shown) for copy in (self.app, other)}
                launch = App(BINARY, automation=False, home=fresh, name=f"launch{i}",
                             env={"XDG_CONFIG_HOME": config, "XDG_DATA_HOME": data, "XDG_RUNTIME_DIR": run}).start()
                self.addCleanup(launch.stop)
                self.assertEqual(launch.wait_exit(), 0)
                self.assertEqual(log_lines(launch.stdout()),
                                 ["INFO app_lib: Kelvo is already running: its window is brought to the front"])
                self.assertEqual(launch.stderr(), "")
                wait_for("the window shown", lambda: log_lines(running.stdout()).count(shown) == before[id(running)] + 1)
                self.assertEqual({id(copy): log_lines(copy.stdout()).count(shown) for copy in (self.app, other)},
                                 {**before, id(running): before[id(running)] + 1})
        # Neither launch wrote to the folders it did not share.
        self.assertFalse(os.path.exists(os.path.join(fresh, "config", "kelvo-client")))
        self.assertFalse(os.path.exists(os.path.join(fresh, "data", "kelvo-client", "credentials.json")))
        self.assertIsNone(self.app.proc.poll())
        self.assertIsNone(other.proc.poll())

    def test_a_second_launch_brings_the_hidden_window_back_and_ends(self):
        self.app.wait_log("INFO app_lib::tray: Tray icon shown by a tray host")
        dpy = display.Display()
        self.addCleanup(dpy.close)
        window = top_window(dpy, "Kelvo").id
        close_until_hidden("Kelvo", lambda: self.visibility() == "hidden")
        wait_for("the focus gone with the window", lambda: focused_window() != window)

        second = App(BINARY, automation=False, home=self.app.home, name="second").start()
        self.addCleanup(second.stop)
        self.assertEqual(second.wait_exit(), 0)
        # Its one line: it read no settings (a first start logs that it found none) and built nothing.
        self.assertEqual(log_lines(second.stdout()),
                         ["INFO app_lib: Kelvo is already running: its window is brought to the front"])
        self.assertEqual(second.stderr(), "")

        wait_for("shown", lambda: self.visibility() == "visible")
        wait_for("focused", lambda: focused_window() == window)
        self.assertEqual(top_window(dpy, "Kelvo").id, window)
        self.assertIsNone(self.app.proc.poll())
        self.assertIn("INFO app_lib: Window brought to the front for another launch", self.app.stdout())
        self.assertEqual(log_lines(self.app.stdout()).count(
            "INFO kelvo_client::config: No config found, using defaults"), 1)


class NoTrayHostTest(AppTest):
    """A desktop where nothing shows the tray icon: a close may not leave a hidden window."""

    tray_host = False

    def test_unsaved_edits_hold_a_close_until_the_page_answers_and_die_with_the_page(self):
        self.app.wait_log("INFO app_lib::tray: System tray icon created successfully")
        self.driver.execute_script(LISTEN)
        self.assertEqual(json.loads(self.app.call("app.set_unsaved_edits", {"unsaved": True})),
                         {"ok": True, "value": None})
        asked = "INFO app_lib: Window closed with unsaved editor edits: asking before quitting"
        for _ in range(8):
            close_window("Kelvo")
            try:
                wait_for("the page asked", lambda: self.events(), timeout=10)
                break
            except AssertionError:
                continue
        self.assertEqual(self.events()[0], {"event": "quit-requested", "payload": None})
        self.assertIsNone(self.app.proc.poll())
        self.assertIn(asked, log_lines(self.app.stdout()))
        # A page loaded anew holds no edits: the next close quits without asking it.
        self.driver.refresh()
        wait_for("the page", lambda: self.driver.execute_script("return document.readyState") == "complete")
        self.assertEqual(close_until_ended("Kelvo", self.app), 0)
        lines = log_lines(self.app.stdout())
        self.assertEqual(lines.count(asked), 1)
        self.assertEqual([line for line in lines if "unsaved edits" in line and "asking" not in line],
                         ["INFO app_lib: The editor holds unsaved edits"])
        self.assertIn("INFO app_lib: Window closed with no tray icon: quitting", lines)

    def test_the_page_quits_after_its_question(self):
        self.assertEqual(json.loads(self.app.call("app.set_unsaved_edits", {"unsaved": True})),
                         {"ok": True, "value": None})
        # Called once the script has answered: the application ends before it could.
        self.driver.execute_script(RELAY_CALL + "setTimeout(() => kelvoCall('app.quit', {}), 100);")
        self.assertEqual(self.app.wait_exit(), 0)
        self.assertIn("INFO app_lib: Quitting as the window asked", log_lines(self.app.stdout()))

    def test_close_quits_with_status_0(self):
        self.app.wait_log("INFO app_lib::tray: System tray icon created successfully")
        self.assertEqual(close_until_ended("Kelvo", self.app), 0)
        lines = log_lines(self.app.stdout())
        self.assertIn("INFO app_lib: Window closed with no tray icon: quitting", lines)
        self.assertNotIn("INFO app_lib: Window hidden to tray", lines)
        self.assertNotIn("INFO app_lib::tray: Tray icon shown by a tray host", lines)

    def test_a_tray_host_that_comes_and_goes_is_followed(self):
        self.app.wait_log("INFO app_lib::tray: System tray icon created successfully")
        watcher = Watcher()
        self.addCleanup(watcher.stop)
        tray = Tray(*watcher.next_item())
        self.app.wait_log("INFO app_lib::tray: Tray icon shown by a tray host")
        # With the host: a close hides and the tray brings the window back.
        close_until_hidden("Kelvo", lambda: self.visibility() == "hidden")
        self.assertIsNone(self.app.proc.poll())
        tray.click("Show Kelvo")
        wait_for("shown", lambda: self.visibility() == "visible")
        # The host goes while the window is hidden: the window comes back by itself.
        close_until_hidden("Kelvo", lambda: self.visibility() == "hidden")
        watcher.stop()
        self.app.wait_log("INFO app_lib::tray: Tray icon not shown: no tray host")
        wait_for("shown again", lambda: self.visibility() == "visible")
        self.assertIsNone(self.app.proc.poll())
        # And a close now ends the application.
        self.assertEqual(close_until_ended("Kelvo", self.app), 0)
        lines = log_lines(self.app.stdout())
        self.assertEqual([line for line in lines if line.startswith("INFO app_lib: Window")], [
            "INFO app_lib: Window hidden to tray",
            "INFO app_lib: Window hidden to tray",
            "INFO app_lib: Window shown again: no tray shows its icon",
            "INFO app_lib: Window closed with no tray icon: quitting",
        ])


class XEmbedTrayTest(AppTest):
    """No StatusNotifier watcher but an XEmbed tray: the indicator's fallback icon sits there."""

    tray_host = False
    start_at_setup = False

    def test_close_hides_while_the_fallback_icon_is_embedded(self):
        tray = XEmbedTray()
        self.addCleanup(tray.stop)
        self.app = self.start_app()
        tray.next_icon()
        self.app.wait_log("INFO app_lib::tray: Tray icon shown by a tray host")
        close_until_hidden("Kelvo", lambda: self.visibility() == "hidden")
        self.assertIsNone(self.app.proc.poll())
        # The tray quits while the window is hidden: the window comes back by itself.
        tray.stop()
        self.app.wait_log("INFO app_lib::tray: Tray icon not shown: no tray host")
        wait_for("shown again", lambda: self.visibility() == "visible")
        self.assertEqual(close_until_ended("Kelvo", self.app), 0)
        self.assertEqual([line for line in log_lines(self.app.stdout()) if line.startswith("INFO app_lib: Window")], [
            "INFO app_lib: Window hidden to tray",
            "INFO app_lib: Window shown again: no tray shows its icon",
            "INFO app_lib: Window closed with no tray icon: quitting",
        ])


ALREADY_RUNNING = "Kelvo is already running"


class NoSessionBusTest(unittest.TestCase):
    """No session bus: the lock in the runtime folder keeps one copy; nothing shows a tray icon."""

    def test_a_second_launch_ends_and_a_close_quits(self):
        env = {"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/kelvo-test-bus"}
        first = App(BINARY, env=env, automation=False).start()
        self.addCleanup(first.stop)
        first.wait_log("INFO app_lib::tray: System tray icon created successfully")
        self.assertIn(" WARN app_lib: No session bus: another running copy is told by its lock file alone",
                      first.stdout())
        second = App(BINARY, env=env, automation=False, home=first.home, name="second").start()
        self.addCleanup(second.stop)
        # Turned away without reaching the first copy, it tells the user, not only its log.
        wait_for("the message", lambda: window_on_screen(ALREADY_RUNNING))
        self.assertIsNone(second.proc.poll())
        self.assertEqual(close_until_ended(ALREADY_RUNNING, second), 0)
        self.assertEqual(log_lines(second.stdout()), [
            "WARN app_lib: No session bus: another running copy is told by its lock file alone",
            "INFO app_lib: Kelvo is already running, but with no session bus leading to it its window cannot be "
            "brought to the front",
        ])
        self.assertIsNone(first.proc.poll())
        wait_for("the window", window_on_screen)
        self.assertEqual(close_until_ended("Kelvo", first), 0)
        self.assertIn("INFO app_lib: Window closed with no tray icon: quitting", log_lines(first.stdout()))


class TrayTest(AppTest):
    automation = False

    def test_menu_as_the_status_notifier_host_reads_it(self):
        self.assertEqual(self.tray.props["Id"], "kelvo-tray")
        self.assertEqual(self.tray.props["Title"], "Kelvo - File Sync Client")
        self.assertEqual(self.tray.props["Status"], "Active")
        rows = [(label, enabled, kind) for _, label, enabled, kind in self.tray.layout()]
        self.assertEqual(rows, [
            ("Show Kelvo", True, "standard"), ("Reveal Folder", True, "standard"), ("", True, "separator"),
            ("Sync Now", True, "standard"), ("Status: Idle", False, "standard"), ("", True, "separator"),
            ("Settings...", True, "standard"), ("", True, "separator"), ("Check for Updates", True, "standard"),
            ("", True, "separator"), ("Quit Kelvo", True, "standard"),
        ])
        self.app.wait_log("INFO app_lib::tray: System tray icon created successfully")


class TrayStartTest(unittest.TestCase):
    """The tray icon reaches the StatusNotifier watcher at every start, also when the watcher,
    the application and two busy loops share two cores (the indicator library gets the session
    bus twice over, and on a loaded machine the watcher's name could answer first)."""

    LAUNCHES = 36
    AT_ONCE = 6  # launches started together: more of them in the time, and more contention
    BUDGET = 40  # seconds for the launches after the first MIN_LAUNCHES: a slow machine makes fewer
    MIN_LAUNCHES = 12
    REGISTERED_WITHIN = 30  # seconds per launch, well past the indicator's second chance

    def hold_two_busy_cores(self):
        """This test and everything it starts run on two cores, each kept busy by a loop."""
        before = os.sched_getaffinity(0)
        os.sched_setaffinity(0, sorted(before)[:2])
        self.addCleanup(os.sched_setaffinity, 0, before)
        for _ in range(2):
            spinner = subprocess.Popen([sys.executable, "-c", "while True: pass"])
            self.addCleanup(spinner.wait)
            self.addCleanup(spinner.kill)

    def registered(self, watcher, apps, earlier=()):
        """{pid: (bus name, path)}: the item each of `apps` registered, each one's first
        registration from a sender not in `earlier`; fails with the log of an app that
        registered none in time."""
        bus = dbus.SessionBus().get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
        waiting = {app.proc.pid: app for app in apps}
        items = {}
        end = time.monotonic() + self.REGISTERED_WITHIN
        while waiting:
            try:
                name, path = watcher.next_item(timeout=max(0.0, end - time.monotonic()))
            except AssertionError:
                app = next(iter(waiting.values()))
                tail = "\n".join(app.stdout().splitlines()[-20:] + app.stderr().splitlines()[-20:])
                self.fail(f"{len(waiting)} of {len(apps)} launches registered no tray item within "
                          f"{self.REGISTERED_WITHIN} s; the log of one ends:\n{tail}")
            if name in earlier:
                continue
            pid = int(bus.GetConnectionUnixProcessID(name, dbus_interface="org.freedesktop.DBus"))
            if pid in waiting and pid not in items:
                items[pid] = (name, path)
                del waiting[pid]
        return items

    def test_every_launch_registers_its_icon(self):
        self.hold_two_busy_cores()
        watcher = Watcher()
        self.addCleanup(watcher.stop)
        senders, missed, remade = [], 0, 0
        end = time.monotonic() + self.BUDGET
        while len(senders) < self.MIN_LAUNCHES or (len(senders) < self.LAUNCHES and time.monotonic() < end):
            # Each launch on folders of its own: it never meets another copy on the bus.
            apps = [App(BINARY, automation=False).start() for _ in range(self.AT_ONCE)]
            try:
                items = self.registered(watcher, apps, senders)
                self.assertEqual(sorted(items), sorted(app.proc.pid for app in apps))
                self.assertEqual({path for _, path in items.values()}, {"/org/ayatana/NotificationItem/kelvo_tray"})
                missed += sum("g_dbus_proxy_new: assertion" in app.stdout() + app.stderr() for app in apps)
                remade += sum(app.stdout().count("making the indicator again") for app in apps)
            finally:
                for app in apps:
                    app.stop()
            senders += [name for name, _ in items.values()]
        print(f"\n{len(senders)} launches, each registered; the library missed the watcher in {missed}, "
              f"{remade} indicator(s) made again", file=sys.stderr)
        self.assertEqual(len(set(senders)), len(senders))

    def test_an_indicator_that_missed_the_watcher_is_made_again(self):
        self.assertTrue(os.path.exists(LATE_BUS), f"{LATE_BUS} is not built")
        watcher = Watcher()
        self.addCleanup(watcher.stop)
        # The library's bus comes after it saw the watcher's name: it makes no watcher proxy.
        app = App(BINARY, automation=False, env={"LD_PRELOAD": LATE_BUS}).start()
        self.addCleanup(app.stop)
        tray = Tray(*self.registered(watcher, [app])[app.proc.pid])
        self.assertEqual((tray.props["Id"], tray.props["Title"], tray.props["Status"]),
                         ("kelvo-tray", "Kelvo - File Sync Client", "Active"))
        self.assertEqual([label for _, label, _, kind in tray.layout() if kind == "standard"],
                         ["Show Kelvo", "Reveal Folder", "Sync Now", "Status: Idle", "Settings...",
                          "Check for Updates", "Quit Kelvo"])
        app.wait_log("INFO app_lib::tray: Tray icon shown by a tray host")
        self.assertIn("g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION (connection)' failed",
                      app.stdout() + app.stderr())
        self.assertEqual([line for line in log_lines(app.stdout()) if line.startswith("INFO app_lib::tray")], [
            "INFO app_lib::tray: System tray icon created successfully",
            "INFO app_lib::tray: Tray icon not taken by the StatusNotifier watcher within 3 s, though it runs: "
            "making the indicator again",
            "INFO app_lib::tray: Tray icon shown by a tray host",
        ])
        # The menu of the indicator made again reaches the application.
        tray.click("Quit Kelvo")
        self.assertEqual(app.wait_exit(), 0)


class QuitTest(AppTest):
    automation = False
    start_at_setup = False

    def test_quit_exits_0_and_leaves_the_settings_file_unchanged(self):
        home = self.temp_home()
        settings = os.path.join(home, "config", "kelvo-client", "config.json")
        os.makedirs(os.path.dirname(settings))
        with open(settings, "w") as f:
            f.write('{\n  "api_base_url": "http://127.0.0.1:9",\n  "show_debug_logs": true\n}')
        def state():
            with open(settings) as f:
                return os.stat(settings).st_mtime_ns, f.read()

        before = state()
        app = self.start_app(home=home)
        app.wait_log("System tray icon created successfully")
        self.tray.click("Quit Kelvo")
        self.assertEqual(app.wait_exit(), 0)
        self.assertEqual(state(), before)
        self.assertIn('INFO app_lib::tray: Tray menu event: "quit"', app.stdout())
        self.assertIn("INFO app_lib::tray: Quit requested from tray", app.stdout())



LOGOUT_REASON = "Kelvo has unsaved changes in the visual editor"
LOGOUT = 1  # the session manager's flag for a held logout


class SessionEndTest(AppTest):
    """The desktop session's end: a logout is held while the editor holds unsaved edits."""

    start_at_setup = False

    def setUp(self):
        super().setUp()
        self.session = SessionManager()
        self.addCleanup(self.session.stop)
        self.app = self.start_app()

    def set_unsaved(self, unsaved):
        self.assertEqual(json.loads(self.app.call("app.set_unsaved_edits", {"unsaved": unsaved})),
                         {"ok": True, "value": None})

    def test_unsaved_edits_hold_the_logout_until_none_are_left(self):
        self.app.wait_log("INFO app_lib::tray: System tray icon created successfully")
        dpy = display.Display()
        self.addCleanup(dpy.close)
        window = top_window(dpy, "Kelvo").id
        self.set_unsaved(True)
        inhibit = self.session.next_call()
        self.assertEqual(inhibit[0], "inhibit")
        cookie = inhibit[1]
        self.assertEqual(inhibit[2:], [folder_ids(self.app)[0], window, LOGOUT, LOGOUT_REASON])
        # The page saying so again holds nothing more.
        self.set_unsaved(True)
        self.set_unsaved(False)
        self.assertEqual(self.session.next_call(), ["uninhibit", cookie])
        self.set_unsaved(False)
        # A page loaded anew holds no edits: its logout goes with it.
        self.set_unsaved(True)
        again = self.session.next_call()
        self.assertEqual(again[0], "inhibit")
        self.driver.refresh()
        self.assertEqual(self.session.next_call(), ["uninhibit", again[1]])
        self.assertIsNone(self.session.next_call(timeout=1))
        self.assertEqual([line for line in log_lines(self.app.stdout()) if "Logout" in line], [
            "INFO app_lib: Logout held while the editor holds unsaved edits",
            "INFO app_lib: Logout no longer held",
            "INFO app_lib: Logout held while the editor holds unsaved edits",
            "INFO app_lib: Logout no longer held",
        ])


class SignalTest(AppTest):
    """TERM and INT quit as the tray's Quit does: at once with nothing unsaved, else the page asks."""

    start_at_setup = False

    def test_term_and_int_quit_as_the_tray_does(self):
        for sig, name in [(signal.SIGTERM, "SIGTERM"), (signal.SIGINT, "SIGINT")]:
            with self.subTest(name):
                app = self.start_app()
                app.wait_log("INFO app_lib::tray: System tray icon created successfully")
                app.proc.send_signal(sig)
                self.assertEqual(app.wait_exit(), 0)
                lines = log_lines(app.stdout())
                self.assertEqual(lines[-1], f"INFO app_lib: Quit requested by {name}")

    def test_a_signal_with_unsaved_edits_asks_the_page(self):
        app = self.start_app()
        self.driver.execute_script(LISTEN)
        self.assertEqual(json.loads(app.call("app.set_unsaved_edits", {"unsaved": True})), {"ok": True, "value": None})
        app.proc.send_signal(signal.SIGTERM)
        wait_for("the page asked", self.events)
        self.assertEqual(self.events(), [{"event": "quit-requested", "payload": None}])
        self.assertIsNone(app.proc.poll())
        lines = log_lines(app.stdout())
        self.assertEqual(lines[lines.index("INFO app_lib: Quit requested by SIGTERM"):],
                         ["INFO app_lib: Quit requested by SIGTERM",
                          "INFO app_lib: Unsaved editor edits: asking before quitting"])


NOT_RESPONDING = "Kelvo is not responding"
# Keeps the page's process busy for `ms` milliseconds, from just after the call returns: WebKit
# finds it unresponsive once a key event has waited 3 s for it.
BUSY = "setTimeout(() => {{ const end = Date.now() + {ms}; while (Date.now() < end) {{}} }}, 50);"


class NotAnsweringTest(AppTest):
    """A quit while the page holds unsaved edits but does not answer: the shell asks itself."""

    def stop_answering(self, ms):
        self.driver.execute_script(LISTEN)
        self.assertEqual(json.loads(self.app.call("app.set_unsaved_edits", {"unsaved": True})),
                         {"ok": True, "value": None})
        self.driver.execute_script(BUSY.format(ms=int(ms)))
        # A key press the busy page cannot take (WebKit times key events, not clicks), to the
        # window that has the focus since it opened; sent anew while none is waiting, as a loaded
        # machine may start the loop after the first one was taken.
        keyboard = XInput("Kelvo")
        self.addCleanup(keyboard.close)
        for _ in range(10):
            keyboard.keys("Shift_L")
            try:
                return wait_for("the page unresponsive", lambda: "WARN app_lib: The window does not answer" in
                                log_lines(self.app.stdout()), timeout=8)
            except AssertionError:
                continue
        raise AssertionError("the page never stopped answering:\n" + self.app.stdout())

    def dialog_keys(self, *keys):
        """Gives the dialog the focus, as a window manager would, and presses `keys` there."""
        dpy = display.Display()
        try:
            dpy.set_input_focus(top_window(dpy, NOT_RESPONDING), X.RevertToParent, X.CurrentTime)
            dpy.sync()
        finally:
            dpy.close()
        keyboard = XInput(NOT_RESPONDING)
        try:
            if keys[0] == "Alt_L":
                keyboard.chord(*keys)
            else:
                keyboard.keys(*keys)
        finally:
            keyboard.close()

    def test_wait_then_the_page_answers_again_and_is_asked(self):
        self.stop_answering(40000)
        self.tray.click("Quit Kelvo")
        wait_for("the dialog", lambda: window_on_screen(NOT_RESPONDING))
        self.dialog_keys("Escape")
        self.app.wait_log("INFO app_lib: Waiting for the window to answer")
        wait_for("the dialog gone", lambda: not window_on_screen(NOT_RESPONDING))
        self.assertIsNone(self.app.proc.poll())
        # Asked again; the page answers while the dialog is up: the page takes the question.
        self.tray.click("Quit Kelvo")
        wait_for("the dialog again", lambda: window_on_screen(NOT_RESPONDING))
        self.app.wait_log("INFO app_lib: The window answers again")
        wait_for("the dialog gone", lambda: not window_on_screen(NOT_RESPONDING))
        wait_for("the page asked", self.events)
        self.assertEqual(self.events(), [{"event": "quit-requested", "payload": None}])
        self.assertIsNone(self.app.proc.poll())
        lines = [line for line in log_lines(self.app.stdout())
                 if line.startswith(("INFO app_lib: ", "WARN app_lib: ")) and "Window" not in line]
        self.assertEqual(lines[lines.index("INFO app_lib: The editor holds unsaved edits"):], [
            "INFO app_lib: The editor holds unsaved edits",
            "WARN app_lib: The window does not answer",
            "WARN app_lib: The window does not answer: asking whether to wait for it",
            "INFO app_lib: Unsaved editor edits: asking before quitting",
            "INFO app_lib: Waiting for the window to answer",
            "WARN app_lib: The window does not answer: asking whether to wait for it",
            "INFO app_lib: Unsaved editor edits: asking before quitting",
            "INFO app_lib: The window answers again",
        ])

    def test_quit_anyway_quits_with_status_0(self):
        self.stop_answering(60000)
        self.tray.click("Quit Kelvo")
        wait_for("the dialog", lambda: window_on_screen(NOT_RESPONDING))
        self.dialog_keys("Alt_L", "q")
        self.assertEqual(self.app.wait_exit(), 0)
        self.assertIn("WARN app_lib: Quitting without the window's answer: its unsaved edits are lost",
                      log_lines(self.app.stdout()))


class StartFailureTest(unittest.TestCase):
    def test_corrupt_credentials_file_exits_101(self):
        home = tempfile.mkdtemp(prefix="kelvo-gui-corrupt-")
        self.addCleanup(shutil.rmtree, home, True)
        credentials = os.path.join(home, "data", "kelvo-client", "credentials.json")
        os.makedirs(os.path.dirname(credentials))
        with open(credentials, "w") as f:
            f.write("{not json")
        app = App(BINARY, automation=False, home=home).start()
        self.addCleanup(app.stop)
        self.assertEqual(app.wait_exit(), 101)
        self.assertTrue(app.stderr().startswith("Failed to initialize app state: "), app.stderr())
        self.assertNotIn("System tray icon created successfully", app.stdout())


if __name__ == "__main__":
    start_display()
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
