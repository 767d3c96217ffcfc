"""Starts the real application under the test display and session bus, drives its window
through WebKitGTK's WebDriver and its tray through the tests' own StatusNotifierWatcher."""
import atexit
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import dbus
from PIL import Image
from Xlib import XK, X, display, protocol
from Xlib.ext import xtest
from selenium import webdriver
from selenium.webdriver.common.options import ArgOptions

HERE = os.path.dirname(os.path.abspath(__file__))
# GTK's double-click time and distance for the windows under test (see App).
DOUBLE_CLICK_MS = 3000
DOUBLE_CLICK_DISTANCE = 5  # pixels, GTK's default
DEADLINE = 120  # seconds; a safety net: a machine loaded far beyond its cores took over 45 s to start WebKit

# A page-side bridge call through the native relay, as the interface's own client makes it:
# kelvoCall(cmd, args) resolves with the reply text, or "rejected: <text>". Ids are fractions,
# so they never meet the interface's own (whole numbers).
RELAY_CALL = (
    "const kelvoCall = (cmd, args) => new Promise((resolve) => {"
    "  const id = Math.random();"
    "  const onReply = (e) => {"
    "    const answer = JSON.parse(e.detail);"
    "    if (answer.id !== id) return;"
    "    window.removeEventListener('kelvo-reply', onReply);"
    "    resolve(answer.error !== undefined ? 'rejected: ' + answer.error : answer.reply);"
    "  };"
    "  window.addEventListener('kelvo-reply', onReply);"
    "  const detail = JSON.stringify({id, message: JSON.stringify({cmd, args})});"
    "  if (window.dispatchEvent(new CustomEvent('kelvo-call', {detail, cancelable: true}))) {"
    "    window.removeEventListener('kelvo-reply', onReply);"
    "    resolve('rejected: no relay took the call');"
    "  }"
    "});"
)


def start_display():
    """An Xvfb of this test run's own on a display number it picks itself (no races between
    tests running in parallel); sets DISPLAY for everything started afterwards. Without
    -noreset the server resets whenever its last client leaves, and drops a connection that
    arrives meanwhile, as the next program or capture between two starts does."""
    read_end, write_end = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x900x24", "-nolisten", "tcp",
                             "-noreset"],
                            pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    atexit.register(proc.kill)
    os.close(write_end)
    with os.fdopen(read_end) as f:
        number = f.readline().strip()
    assert number, "Xvfb did not start"
    os.environ["DISPLAY"] = f":{number}"
    return proc


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, predicate, timeout=DEADLINE):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def top_window(dpy, title):
    for win in dpy.screen().root.query_tree().children:
        # GTK also keeps unmapped helper windows; the one on screen is the window.
        if win.get_wm_name() == title and win.get_attributes().map_state == X.IsViewable:
            return win
    raise AssertionError(f"no window titled {title!r}")


def window_picture(title):
    """The window as the display shows it (a Pillow image), read from the X server: WebDriver's
    own screenshot never answers while the page is painted without composited layers."""
    dpy = display.Display()
    try:
        win = top_window(dpy, title)
        geo = win.get_geometry()
        data = win.get_image(0, 0, geo.width, geo.height, X.ZPixmap, 0xFFFFFFFF).data
    finally:
        dpy.close()
    return Image.frombytes("RGB", (geo.width, geo.height), data, "raw", "BGRX")


def settled_picture(title, unlike=None, steady=3, poll=0.05):
    """The window's picture once it differs from `unlike` (a change the caller has made) and has
    stayed the same for `steady` polls in a row: the web process hands its last frame to the
    window a moment after the page's own frame callbacks ran. A view with a looping animation
    never holds still: then the picture taken DEADLINE / 20 s after the first change is kept."""
    end = time.monotonic() + DEADLINE
    still_by = None
    unlike_pixels = unlike.tobytes() if unlike is not None else None
    last_pixels, same = None, 0
    while True:
        picture = window_picture(title)
        pixels = picture.tobytes()
        if pixels != unlike_pixels:
            if still_by is None:
                still_by = time.monotonic() + DEADLINE / 20
            same = same + 1 if pixels == last_pixels else 1
            if same >= steady or time.monotonic() > still_by:
                return picture
            last_pixels = pixels
        elif time.monotonic() > end:
            raise AssertionError(f"timed out waiting for the window {title!r} to change")
        time.sleep(poll)


class XInput:
    """Pointer and keyboard input through the X server (XTEST), as a user's hand gives it.
    WebDriver's own actions and the elements it hands out stay reachable in the page until it
    goes; a test of what the page lets go drives it with this instead and only reads through
    WebDriver. Points are in the window's coordinates, which are the page's."""

    def __init__(self, title):
        self.dpy = display.Display()
        self.win = top_window(self.dpy, title)

    def close(self):
        self.dpy.close()

    def move(self, x, y):
        origin = self.win.translate_coords(self.dpy.screen().root, 0, 0)
        xtest.fake_input(self.dpy, X.MotionNotify, x=int(x) - origin.x, y=int(y) - origin.y)
        self.dpy.sync()

    def click(self, x, y, count=1):
        """`count` presses at the point; two make a double click."""
        self.move(x, y)
        time.sleep(0.1)
        for _ in range(count):
            xtest.fake_input(self.dpy, X.ButtonPress, 1)
            self.dpy.sync()
            time.sleep(0.03)
            xtest.fake_input(self.dpy, X.ButtonRelease, 1)
            self.dpy.sync()
            time.sleep(0.05)

    def press(self, x, y):
        """The first button pressed at the point and held, as the start of a drag."""
        self.move(x, y)
        time.sleep(0.1)
        xtest.fake_input(self.dpy, X.ButtonPress, 1)
        self.dpy.sync()

    def release(self):
        xtest.fake_input(self.dpy, X.ButtonRelease, 1)
        self.dpy.sync()

    def keys(self, *names):
        """Presses each key named by its keysym ("End", "space", "N"...) in turn."""
        shift = self.dpy.keysym_to_keycode(XK.XK_Shift_L)
        for name in names:
            code = self.dpy.keysym_to_keycode(XK.string_to_keysym(name))
            assert code, f"no key for {name!r}"
            upper = len(name) == 1 and name.isupper()
            if upper:
                xtest.fake_input(self.dpy, X.KeyPress, shift)
            xtest.fake_input(self.dpy, X.KeyPress, code)
            xtest.fake_input(self.dpy, X.KeyRelease, code)
            if upper:
                xtest.fake_input(self.dpy, X.KeyRelease, shift)
            self.dpy.sync()
            time.sleep(0.03)

    def chord(self, modifier, name):
        """The key `name` pressed while the key `modifier` is held ("Alt_L", "q")."""
        held = self.dpy.keysym_to_keycode(XK.string_to_keysym(modifier))
        code = self.dpy.keysym_to_keycode(XK.string_to_keysym(name))
        assert held and code, f"no key for {modifier!r} or {name!r}"
        for kind, key in [(X.KeyPress, held), (X.KeyPress, code), (X.KeyRelease, code), (X.KeyRelease, held)]:
            xtest.fake_input(self.dpy, kind, key)
            self.dpy.sync()
            time.sleep(0.03)

    def type(self, text):
        """Letters and spaces, as typed."""
        self.keys(*("space" if c == " " else c for c in text))


def close_window(title):
    """A real WM_DELETE_WINDOW to the top-level window with this title, as a window manager sends it."""
    dpy = display.Display()
    win = top_window(dpy, title)
    protocols = dpy.intern_atom("WM_PROTOCOLS")
    delete = dpy.intern_atom("WM_DELETE_WINDOW")
    event = protocol.event.ClientMessage(window=win, client_type=protocols,
                                         data=(32, [delete, X.CurrentTime, 0, 0, 0]))
    win.send_event(event, event_mask=X.NoEventMask)
    dpy.flush()
    dpy.close()


def close_until_hidden(title, hidden):
    """Closes the window until `hidden()` says so. Under load the X client now and then drops a
    close request that arrives while a map is still settling; like a user clicking the close
    button again, it is sent anew."""
    for _ in range(8):
        try:
            close_window(title)
        except AssertionError:
            pass  # no window on screen: the previous request hid it meanwhile
        try:
            return wait_for("hidden", hidden, timeout=10)
        except AssertionError:
            continue
    raise AssertionError("the window never hid")


def close_until_ended(title, app):
    """Closes the window until the application has ended; its exit status. A dropped request is
    sent anew, as in close_until_hidden."""
    for _ in range(8):
        try:
            close_window(title)
        except AssertionError:
            pass  # no window on screen: the application is ending
        try:
            return app.wait_exit(timeout=10)
        except subprocess.TimeoutExpired:
            continue
    raise AssertionError("the application never ended")


def focused_window():
    """The id of the X window holding the input focus (or PointerRoot's and None's numbers)."""
    dpy = display.Display()
    try:
        focus = dpy.get_input_focus().focus
        return focus if isinstance(focus, int) else focus.id
    finally:
        dpy.close()


def log_lines(text):
    """The log's lines as "LEVEL target: message", the time left out."""
    return [line.split(None, 1)[1] for line in text.splitlines()]


def listening(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


class Watcher:
    """The StatusNotifierWatcher process; must run before the application starts."""

    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "sni_watcher.py")],
                                     stdout=subprocess.PIPE, text=True)
        atexit.register(self.proc.kill)
        assert self.proc.stdout.readline().strip() == "ready"
        self.pending = b""

    def next_item(self, timeout=DEADLINE):
        # Read unbuffered: a buffered readline would take two registrations that came together
        # off the pipe, and select() would not see the second.
        end = time.monotonic() + timeout
        while b"\n" not in self.pending:
            ready, _, _ = select.select([self.proc.stdout], [], [], max(0.0, end - time.monotonic()))
            assert ready, "no tray item registered"
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            assert chunk, "the watcher ended"
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        words = line.decode().split()
        assert words and words[0] == "registered", words
        return words[1], words[2]

    def stop(self):
        self.proc.kill()
        self.proc.wait(DEADLINE)
        self.proc.stdout.close()


class SessionManager:
    """The stand-in session manager process; must run before the application starts."""

    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "session_manager.py")],
                                     stdout=subprocess.PIPE, text=True)
        atexit.register(self.proc.kill)
        self.pending = b""
        assert self.line(DEADLINE) == "ready"

    def line(self, timeout):
        """The next line printed, or None. Read unbuffered: a buffered readline could take two lines
        off the pipe, and select() would not see the second."""
        end = time.monotonic() + timeout
        while b"\n" not in self.pending:
            ready, _, _ = select.select([self.proc.stdout], [], [], max(0.0, end - time.monotonic()))
            if not ready:
                return None
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            assert chunk, "the session manager ended"
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode()

    def next_call(self, timeout=DEADLINE):
        """The next call as a list of its printed words, the reason parsed; None when none comes in time."""
        line = self.line(timeout)
        if line is None:
            return None
        words = line.split(" ", 5)
        if words[0] == "inhibit":
            return ["inhibit", int(words[1]), words[2], int(words[3]), int(words[4]), json.loads(words[5])]
        return [words[0], int(words[1])]

    def stop(self):
        self.proc.kill()
        self.proc.wait(DEADLINE)
        self.proc.stdout.close()


class XEmbedTray:
    """The XEmbed system tray process (no StatusNotifier watcher): the host of the indicator's
    fallback icon."""

    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "xembed_tray.py")],
                                     stdout=subprocess.PIPE, text=True)
        atexit.register(self.proc.kill)
        assert self.proc.stdout.readline().strip() == "ready"

    def next_icon(self):
        ready, _, _ = select.select([self.proc.stdout], [], [], DEADLINE)
        assert ready, "no icon docked"
        line = self.proc.stdout.readline().split()
        assert line and line[0] == "docked", line
        return int(line[1])

    def stop(self):
        self.proc.kill()
        self.proc.wait(DEADLINE)
        self.proc.stdout.close()


class Tray:
    """The registered item and its menu, read and clicked over D-Bus."""

    def __init__(self, bus_name, path):
        bus = dbus.SessionBus()
        self.item = bus.get_object(bus_name, path)
        props = dbus.Interface(self.item, dbus.PROPERTIES_IFACE)
        self.props = props.GetAll("org.kde.StatusNotifierItem")
        self.menu = dbus.Interface(bus.get_object(bus_name, self.props["Menu"]), "com.canonical.dbusmenu")

    def layout(self):
        """[(id, label, enabled, type)] of the menu's top level, in order."""
        _, (_, _, children) = self.menu.GetLayout(0, -1, [])
        rows = []
        for child in children:
            item_id, p, _ = child
            rows.append((int(item_id), str(p.get("label", "")), bool(p.get("enabled", True)),
                         str(p.get("type", "standard"))))
        return rows

    def click(self, label):
        for item_id, text, _, _ in self.layout():
            if text == label:
                # Quit ends the process before it could answer, so no reply is awaited.
                self.menu.Event(item_id, "clicked", dbus.String("", variant_level=1), dbus.UInt32(0),
                                ignore_reply=True)
                return
        raise AssertionError(f"no menu item {label!r}")

    def middle_click(self):
        dbus.Interface(self.item, "org.kde.StatusNotifierItem").SecondaryActivate(0, 0)


class App:
    """One run of build/app/kelvo with its own settings and data folders."""

    def __init__(self, binary, env=None, automation=True, home=None, name="out"):
        """`home` (kept after stop) holds the run's folders; a fresh one is made and removed otherwise.
        `name` names the run's log files (name.log, name-err.log), so two runs can share a home."""
        self.home = home or tempfile.mkdtemp(prefix="kelvo-gui-")
        self.own_home = home is None
        self.port = free_port()
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("KELVO_")}
        self.env.update({
            "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
            "XDG_DATA_HOME": os.path.join(self.home, "data"),
            "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
            "XDG_RUNTIME_DIR": os.path.join(self.home, "run"),
            "NO_AT_BRIDGE": "1",
        })
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        # A double click counts only if its second press comes within GTK's double-click time
        # (400 ms); on a loaded machine the driver's two presses can arrive further apart.
        # Two single clicks on one spot closer together than this are a double click too.
        gtk_settings = os.path.join(self.env["XDG_CONFIG_HOME"], "gtk-3.0")
        os.makedirs(gtk_settings, exist_ok=True)
        with open(os.path.join(gtk_settings, "settings.ini"), "w") as f:
            f.write(f"[Settings]\ngtk-double-click-time={DOUBLE_CLICK_MS}\n")
        if automation:
            self.env.update({"KELVO_AUTOMATION": "1", "WEBKIT_INSPECTOR_SERVER": f"127.0.0.1:{self.port}"})
        self.env.update(env or {})
        self.binary = binary
        self.log_path = os.path.join(self.home, f"{name}.log")
        self.err_path = os.path.join(self.home, "err.log" if name == "out" else f"{name}-err.log")
        self.proc = None
        self.driver = None
        self.webdriver_proc = None

    def start(self):
        with open(self.log_path, "w") as out, open(self.err_path, "w") as err:
            self.proc = subprocess.Popen([self.binary], env=self.env, stdout=out, stderr=err)
        return self

    def stdout(self):
        with open(self.log_path) as f:
            return f.read()

    def stderr(self):
        with open(self.err_path) as f:
            return f.read()

    def wait_log(self, text):
        wait_for(f"log line {text!r}", lambda: text in self.stdout())

    def wait_exit(self, timeout=DEADLINE):
        return self.proc.wait(timeout)

    def attach(self):
        """A WebDriver session on the running application's main window."""
        wait_for("the inspector server", lambda: listening(self.port))
        driver_port = free_port()
        self.webdriver_proc = subprocess.Popen(
            ["WebKitWebDriver", f"--port={driver_port}", f"--target=127.0.0.1:{self.port}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("WebKitWebDriver", lambda: listening(driver_port))
        options = ArgOptions()
        options.set_capability("browserName", "kelvo")
        self.driver = webdriver.Remote(command_executor=f"http://127.0.0.1:{driver_port}", options=options)
        self.driver.set_script_timeout(DEADLINE)
        return self.driver

    def call(self, cmd, args=None):
        """One bridge call from the page; the reply text as the page receives it."""
        return self.driver.execute_async_script(
            RELAY_CALL + "kelvoCall(arguments[0], arguments[1]).then(arguments[arguments.length - 1]);",
            cmd, args or {})

    def stop(self):
        if self.driver is not None:
            try:
                self.driver.quit()
            except Exception:
                pass
        if self.webdriver_proc is not None:
            self.webdriver_proc.kill()
            self.webdriver_proc.wait()
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()
        if self.own_home:
            shutil.rmtree(self.home, ignore_errors=True)
