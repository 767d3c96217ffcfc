"""The application's cost next to a bare WebKitGTK window showing a blank page.

    dbus-run-session -- /usr/bin/python3 bench/startup/startup_bench.py \\
        BUILD/bench/startup/startup_bench.json [--rounds 5] [--editor-rounds 3] [--captures DIR]
        [--empty-shader-cache]

The JSON file (written by CMake) names the programs, the interface's build output and the
shell's objects. Each program runs on the benchmark's display (Xvfb, no GPU) in folders of its
own; Kelvo talks to the stand-in service on loopback. Captures of the window are polled from
the program's start: "drawn" is the first that is no longer the display's black, "first paint"
the first with two colours or more (Kelvo: the page's grain background), "first content" the
first with a contrast of a quarter of the range (a logo, text) and the view (sign-in card,
dashboard) the first capture of the window as it then stays for 3 s; the start screen's
spinner never stays. A blank page has nothing beyond its white: the bare window's figure is
its drawn time. A second baseline, "bare page", is the same window loading a blank page from
memory through a custom scheme as Kelvo loads its interface: the first capture showing that
page's colour. Every round is a later start: one shader cache of software GL serves all
programs and is warmed first; with --empty-shader-cache every start has an empty one of its
own instead (a first start). Memory is RSS
and PSS summed over the program and every process it started (web and network processes),
read when the view has stayed 3 s (the bare window: 3 s after it is drawn).

- signed out: a fresh start, up to the sign-in card;
- signed in: the credentials, settings, index and site of an earlier sign-in through the
  interface (made once; its page built by the stand-in from a Markdown source), restored
  before each round, so the app opens onto the dashboard of a watched folder;
- editor rounds: the signed-in app, read through WebDriver and driven by input through the X
  server (the journeys' fixture), opens the visual editor on the built page, edits its heading
  in the canvas, saves, goes back to the dashboard; memory 3 s and 20 s after the dashboard
  shows again (the web process gives memory back some seconds after the editor goes), and 3 s
  after the start of that run;
- sizes: the executable as built and stripped, the interface's build output and what the
  asset table generated from it takes in the executable.

Medians over the rounds; the programs alternate within a round. With --captures, the captures
the times rely on are kept there as PNG files."""
import argparse
import json
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zlib

from Xlib import X, display

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "app", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "app", "tests", "shell", "gui"))
from harness import App, settled_picture, start_display, wait_for  # noqa: E402
import fixture  # noqa: E402

SETTLE = 3  # seconds a window must stay unchanged to count as drawn; memory is read then
EDITOR_LATER = 20  # seconds after the return from the editor of the second memory reading
INDEX = fixture.ALLOTMENT

# ---- captures ------------------------------------------------------------------------------

def find_window(dpy, title):
    for win in dpy.screen().root.query_tree().children:
        try:
            if win.get_wm_name() == title and win.get_attributes().map_state == X.IsViewable:
                return win
        except Exception:
            continue
    return None


def capture(win):
    """(width, height, BGRX bytes) of the window, or None while it is not there."""
    if win is None:
        return None
    try:
        geo = win.get_geometry()
        return geo.width, geo.height, win.get_image(0, 0, geo.width, geo.height, X.ZPixmap, 0xFFFFFFFF).data
    except Exception:
        return None


def colours(frame):
    # 4 bytes a pixel; sample every 7th pixel to keep the poll cheap.
    image = frame[2]
    return {bytes(image[i:i + 3]) for i in range(0, len(image), 28)}


def save_png(frame, path):
    width, height, image = frame
    rows = []
    for y in range(height):
        row = image[y * width * 4:(y + 1) * width * 4]
        rgb = bytearray(width * 3)
        rgb[0::3], rgb[1::3], rgb[2::3] = row[2::4], row[1::4], row[0::4]
        rows.append(b"\0" + bytes(rgb))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(b"".join(rows), 6)) + chunk(b"IEND", b""))


class Timeline:
    """Polls captures of one window from the start of its program: when it was first drawn
    (no longer the display's black), first painted by the page (two colours or more: for
    Kelvo the page's grain background), first showed content (a contrast of a quarter of the
    range at least: a logo, text) and when the frame it then kept for SETTLE s appeared."""

    def __init__(self, title, start):
        self.title, self.start = title, start
        self.dpy = display.Display()
        self.drawn = self.paint = self.content = None
        self.paint_frame = self.content_frame = None

    def poll(self):
        frame = capture(find_window(self.dpy, self.title))
        now = time.monotonic() - self.start
        if frame is None:
            return now, frame
        if self.drawn is None and colours(frame) - {b"\0\0\0"}:
            self.drawn = now
        if self.drawn is not None and self.paint is None and len(colours(frame)) >= 2:
            self.paint, self.paint_frame = now, frame
        if self.paint is not None and self.content is None:
            green = frame[2][1::28]
            if max(green) - min(green) >= 64:
                self.content, self.content_frame = now, frame
        return now, frame

    def until_paint(self, need_content):
        while self.drawn is None or (need_content and self.paint is None):
            now, _ = self.poll()
            if now > 30:
                raise RuntimeError(f"{self.title}: no paint within 30 s")
            time.sleep(0.01)
        return self.paint if need_content else self.drawn

    def until_colour(self, bgr):
        """The time of the first capture that shows this colour (blue, green, red)."""
        while True:
            now, frame = self.poll()
            if frame is not None and bgr in colours(frame):
                return now
            if now > 30:
                raise RuntimeError(f"{self.title}: no page within 30 s")
            time.sleep(0.01)

    def until_settled(self, timeout=60):
        """The time the window's last change was captured, once nothing changed for SETTLE s;
        with that frame."""
        last, since = None, None
        while True:
            now, frame = self.poll()
            if frame is not None and (last is None or frame != last):
                last, since = frame, now
            if since is not None and now - since >= SETTLE and self.content is not None:
                return since, last
            if now > timeout:
                raise RuntimeError(f"{self.title}: the window never stayed unchanged for {SETTLE} s")
            time.sleep(0.01)

    def close(self):
        self.dpy.close()


# ---- memory --------------------------------------------------------------------------------

def tree(pid):
    pids, frontier = {pid}, [pid]
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parents.setdefault(int(f.read().rsplit(")", 1)[1].split()[1]), []).append(int(entry))
            except OSError:
                pass
    while frontier:
        for child in parents.get(frontier.pop(), []):
            pids.add(child)
            frontier.append(child)
    return pids


def memory_kib(pid):
    """(RSS, PSS) in KiB summed over the process and everything it started."""
    rss = pss = 0
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Rss:"):
                        rss += int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss += int(line.split()[1])
        except OSError:
            pass
    return rss, pss


# ---- the signed-in state -------------------------------------------------------------------

class Driven(fixture.Journey):
    """The journeys' page helpers (click, fill, wait_text...) on an application started here."""

    def __init__(self, app, service):
        super().__init__()
        self.app, self.service = app, service
        self.driver = app.attach()
        wait_for("the page", lambda: self.js("return document.readyState") == "complete")

    def editor_session(self, shot=None):
        """Visual editor on the homepage; its heading edited in the canvas and saved; back to
        the dashboard. All input comes through the X server, as a user's: WebDriver's own would
        keep the editor reachable, and its memory with it. `shot` names a PNG file to keep the
        saved page in."""
        self.hand_navigate("Visual Editor")
        wait_for("the page in the canvas", lambda: self.canvas_heading() == "The Allotment")
        self.edit_heading_by_hand(" Notes")
        wait_for("the edited page on the service",
                 lambda: "The Allotment Notes" in self.service("site-pages", fixture.EMAIL).get("index.html", ""))
        if shot:
            settled_picture("Kelvo").save(shot)
        self.hand_navigate("Dashboard")
        self.wait_text("Watching for changes")


class SignedIn:
    """The folders of one signed-in user (settings, data, site, the stand-in's state), made
    once through the interface and restored before each round."""

    def __init__(self, app_binary, work):
        self.app_binary = app_binary
        self.home = os.path.join(work, "home")
        self.template = os.path.join(work, "template")
        os.makedirs(os.path.join(self.home, "site"))
        os.makedirs(os.path.join(self.home, "standin"))
        self.service = fixture.Service(os.path.join(self.home, "standin"))
        self.service.create_account()
        self.write_settings()
        app = self.app(automation=True)
        try:
            page = Driven(app, self.service)
            page.sign_in()
            page.click("Choose Folder")
            page.click("Start Sync")
            page.wait_text("Watching for changes")
            # A new file while watching changes the site's make-up: a build is asked for once the
            # folder has been quiet for 30 s.
            with open(os.path.join(self.home, "site", "index.md"), "w") as f:
                f.write(INDEX)
            wait_for("the site built from index.md",
                     lambda: "index.html" in self.service("site-pages", fixture.EMAIL), 120)
            page.wait_text("Just now")
        finally:
            app.stop()
            self.service.stop()
        shutil.rmtree(os.path.join(self.home, "run"), ignore_errors=True)
        shutil.copytree(self.home, self.template, symlinks=True)

    def restore(self):
        """The state as the sign-in left it, with the stand-in running on it."""
        if self.service is not None:
            self.service.stop()
        shutil.rmtree(self.home)
        shutil.copytree(self.template, self.home, symlinks=True)
        self.service = fixture.Service(os.path.join(self.home, "standin"))
        self.write_settings(root_folder=os.path.join(self.home, "site"))

    def write_settings(self, **more):
        """The stand-in's address; after the sign-in also the folder, which the app takes from
        the settings at start (a folder chosen in the interface is not written back)."""
        path = os.path.join(self.home, "config", "kelvo-client", "config.json")
        settings = {}
        if os.path.exists(path):
            with open(path) as f:
                settings = json.load(f)
        settings["api_base_url"] = self.service.address
        settings.update(more)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            json.dump(settings, f, indent=2)

    def app(self, automation=False):
        # The update check asks the stand-in, which has no release: no address off loopback.
        return App(self.app_binary, automation=automation, home=self.home,
                   env={"KELVO_TEST_FOLDER": os.path.join(self.home, "site"),
                        "KELVO_UPDATE_URL": self.service.address + "/releases/latest/update.json"}).start()

    def stop(self):
        if self.service is not None:
            self.service.stop()


# ---- rounds --------------------------------------------------------------------------------

def keep(captures, name, frame):
    if captures and frame is not None:
        save_png(frame, os.path.join(captures, f"{name}.png"))


def kelvo_round(app, timeline, captures, name):
    """Times of one start of Kelvo up to its first view as it stays; memory then."""
    try:
        timeline.until_paint(True)
        view, frame = timeline.until_settled()
        rss, pss = memory_kib(app.proc.pid)
        keep(captures, f"{name}-first-paint", timeline.paint_frame)
        keep(captures, f"{name}-first-content", timeline.content_frame)
        keep(captures, f"{name}-view", frame)
    finally:
        app.stop()
        timeline.close()
    return {"drawn": timeline.drawn, "paint": timeline.paint, "content": timeline.content, "view": view,
            "rss": rss, "pss": pss}


def signed_out_round(app_binary, service, captures, n):
    home = tempfile.mkdtemp(prefix="kelvo-bench-")
    os.makedirs(os.path.join(home, "config", "kelvo-client"))
    with open(os.path.join(home, "config", "kelvo-client", "config.json"), "w") as f:
        json.dump({"api_base_url": service.address}, f)
    try:
        start = time.monotonic()
        app = App(app_binary, automation=False, home=home,
                  env={"KELVO_UPDATE_URL": service.address + "/releases/latest/update.json"}).start()
        return kelvo_round(app, Timeline("Kelvo", start), captures, f"signed-out-{n}")
    finally:
        shutil.rmtree(home, ignore_errors=True)


def signed_in_round(state, captures, n):
    state.restore()
    start = time.monotonic()
    app = state.app()
    return kelvo_round(app, Timeline("Kelvo", start), captures, f"signed-in-{n}")


BARE_PAGE_COLOUR = b"\xcc\x66\x33"  # #3366cc, bare_webview.cpp's page background, as captured (BGR)


def bare_round(binary, captures, n, page=False):
    """The bare window; with `page`, loading a blank page from memory through a custom scheme,
    as Kelvo loads its interface, and also the time that page is first drawn."""
    home = tempfile.mkdtemp(prefix="kelvo-bench-")
    start = time.monotonic()
    env = {"BARE_WEBVIEW_PAGE": "1"} if page else None
    app = App(binary, automation=False, home=home, env=env).start()
    timeline = Timeline("bare-webview", start)
    try:
        result = {"drawn": timeline.until_paint(False)}
        if page:
            result["page"] = timeline.until_colour(BARE_PAGE_COLOUR)
        time.sleep(SETTLE)
        result["rss"], result["pss"] = memory_kib(app.proc.pid)
        keep(captures, f"bare-page-{n}" if page else f"bare-{n}", capture(find_window(timeline.dpy, "bare-webview")))
    finally:
        app.stop()
        timeline.close()
        shutil.rmtree(home, ignore_errors=True)
    return result


def editor_round(state, captures, n):
    state.restore()
    app = state.app(automation=True)
    try:
        page = Driven(app, state.service)
        page.wait_text("Watching for changes")
        time.sleep(SETTLE)
        start_rss, start_pss = memory_kib(app.proc.pid)
        page.editor_session(captures and os.path.join(captures, f"editor-{n}-saved.png"))
        time.sleep(SETTLE)
        rss, pss = memory_kib(app.proc.pid)
        if captures:
            settled_picture("Kelvo").save(os.path.join(captures, f"editor-{n}-back-on-dashboard.png"))
        time.sleep(EDITOR_LATER - SETTLE)
        later_rss, later_pss = memory_kib(app.proc.pid)
    finally:
        app.stop()
    return {"start_rss": start_rss, "start_pss": start_pss, "rss": rss, "pss": pss,
            "later_rss": later_rss, "later_pss": later_pss}


# ---- sizes ---------------------------------------------------------------------------------

def loaded_bytes(obj):
    """What an object file puts into an executable: its code and data sections."""
    total = 0
    for line in subprocess.run(["size", "-A", obj], check=True, capture_output=True, text=True).stdout.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[0].startswith((".text", ".rodata", ".data")):
            total += int(parts[1])
    return total


def sizes(paths):
    def stripped(binary):
        with tempfile.NamedTemporaryFile() as out:
            subprocess.run(["strip", "-o", out.name, binary], check=True)
            return os.path.getsize(out.name)
    dist = [os.path.join(d, f) for d, _, files in os.walk(paths["ui_dist"]) for f in files]
    # A unity build folds the table's file into a larger object: no figure of its own then.
    table = next((o for o in paths["shell_objects"] if o.endswith("interface_assets.cpp.o")), None)
    return {
        "app_built": os.path.getsize(paths["app"]), "app_stripped": stripped(paths["app"]),
        "bare_built": os.path.getsize(paths["bare"]), "bare_stripped": stripped(paths["bare"]),
        "dist_bytes": sum(os.path.getsize(f) for f in dist), "dist_files": len(dist),
        "table_bytes": loaded_bytes(table) if table else None,
    }


# ---- report --------------------------------------------------------------------------------

def median(rounds, key):
    return statistics.median(r[key] for r in rounds)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("paths", help="startup_bench.json from the build folder")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--editor-rounds", type=int, default=3)
    parser.add_argument("--captures", help="keep the captures the figures rely on in this folder")
    parser.add_argument("--empty-shader-cache", action="store_true",
                        help="every start with a shader cache of its own, empty: each round a first start")
    args = parser.parse_args()
    with open(args.paths) as f:
        paths = json.load(f)
    fixture.STANDIN = paths["standin"]
    if args.captures:
        os.makedirs(args.captures, exist_ok=True)
    start_display()

    work = tempfile.mkdtemp(prefix="kelvo-bench-")
    # Software GL compiles its shaders on a program's first start and keeps them in this cache;
    # one cache for every program, warmed before the rounds, so each round is a later start.
    os.environ["MESA_SHADER_CACHE_DIR"] = os.path.join(work, "shader-cache")
    os.makedirs(os.path.join(work, "standin-empty"))
    service = fixture.Service(os.path.join(work, "standin-empty"))
    state = None
    try:
        began = time.monotonic()
        state = SignedIn(paths["app"], work)
        print(f"signed-in state made in {time.monotonic() - began:.0f} s", flush=True)
        if not args.empty_shader_cache:
            signed_out_round(paths["app"], service, None, 0)
            bare_round(paths["bare"], None, 0)
        out, inside, bare, bare_page, editor = [], [], [], [], []

        def shader_cache():
            # The programs read the folder from their environment at start.
            if args.empty_shader_cache:
                os.environ["MESA_SHADER_CACHE_DIR"] = tempfile.mkdtemp(dir=work, prefix="shader-cache-")

        for n in range(1, args.rounds + 1):
            shader_cache()
            out.append(signed_out_round(paths["app"], service, args.captures, n))
            shader_cache()
            inside.append(signed_in_round(state, args.captures, n))
            shader_cache()
            bare.append(bare_round(paths["bare"], args.captures, n))
            shader_cache()
            bare_page.append(bare_round(paths["bare"], args.captures, n, page=True))
            print(f"round {n}: sign-in card {out[-1]['view']:.3f} s, dashboard {inside[-1]['view']:.3f} s, "
                  f"bare {bare[-1]['drawn']:.3f} s, bare page {bare_page[-1]['page']:.3f} s", flush=True)
        for n in range(1, args.editor_rounds + 1):
            editor.append(editor_round(state, args.captures, n))
            print(f"editor round {n}: PSS {editor[-1]['start_pss'] / 1024:.1f} -> {editor[-1]['pss'] / 1024:.1f} MiB",
                  flush=True)
    finally:
        if state is not None:
            state.stop()
        service.stop()
        shutil.rmtree(work, ignore_errors=True)

    b_drawn, b_rss, b_pss = median(bare, "drawn"), median(bare, "rss"), median(bare, "pss")
    b_page = median(bare_page, "page")

    def time_row(what, value):
        print(f"{what:<34} kelvo {value:7.3f} s     bare {b_drawn:7.3f} s     ratio {value / b_drawn:.2f}"
              f"     bare page {b_page:7.3f} s     ratio {value / b_page:.2f}")

    def memory_row(what, rss, pss, who="kelvo"):
        print(f"{what:<34} RSS {who} {rss / 1024:6.1f} MiB  bare {b_rss / 1024:6.1f} MiB  ratio {rss / b_rss:.2f}"
              f"   PSS {who} {pss / 1024:6.1f} MiB  bare {b_pss / 1024:6.1f} MiB  ratio {pss / b_pss:.2f}")

    print()
    cache = "an empty shader cache at every start" if args.empty_shader_cache else "a warm shader cache"
    print(f"medians of {args.rounds} rounds, {cache} (the bare window drawn: its blank page; "
          f"bare page: a blank page from a custom scheme drawn, window drawn at "
          f"{median(bare_page, 'drawn'):.3f} s)")
    for label, rounds, view in (("signed out", out, "sign-in card"), ("signed in", inside, "dashboard")):
        time_row(f"window drawn, {label}", median(rounds, "drawn"))
        time_row(f"first paint, {label}", median(rounds, "paint"))
        time_row(f"first content, {label}", median(rounds, "content"))
        time_row(f"{view} drawn", median(rounds, "view"))
    memory_row("memory, bare page shown", median(bare_page, "rss"), median(bare_page, "pss"), who="page ")
    memory_row("memory after sign-in card", median(out, "rss"), median(out, "pss"))
    memory_row("memory after dashboard", median(inside, "rss"), median(inside, "pss"))
    if editor:
        print(f"medians of {len(editor)} editor rounds (WebDriver attached, input through the X server)")
        memory_row("memory after start, automated", median(editor, "start_rss"), median(editor, "start_pss"))
        memory_row("memory after editor session", median(editor, "rss"), median(editor, "pss"))
        memory_row(f"  and {EDITOR_LATER} s after it", median(editor, "later_rss"), median(editor, "later_pss"))

    s = sizes(paths)
    mib = 1024 * 1024
    print(f"executable as built               kelvo {s['app_built'] / mib:6.2f} MiB  bare {s['bare_built'] / 1024:.1f} KiB")
    print(f"executable stripped               kelvo {s['app_stripped'] / mib:6.2f} MiB  bare {s['bare_stripped'] / 1024:.1f} KiB")
    print(f"interface build output            {s['dist_bytes'] / mib:6.2f} MiB in {s['dist_files']} files")
    if s["table_bytes"] is None:
        print("asset table in the executable     not measured: a unity build has no object of its own for it")
    else:
        print(f"asset table in the executable     {s['table_bytes'] / mib:6.2f} MiB  ratio to the build output "
              f"{s['table_bytes'] / s['dist_bytes']:.2f}, share of the stripped executable "
              f"{s['table_bytes'] / s['app_stripped']:.2f}")


if __name__ == "__main__":
    main()
