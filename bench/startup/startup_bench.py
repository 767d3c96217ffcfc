"""Start-up of the application against a bare WebKitGTK window showing a blank page.

    dbus-run-session -- /usr/bin/python3 bench/startup/startup_bench.py APP BARE [ROUNDS]

Each round starts the program on a display of its own (Xvfb), times from the start to the
first capture of its window that shows the page (for Kelvo: two or more colours, i.e. the
page's text is drawn; for the blank page: the window is no longer the display's black), then
waits 3 s and sums the resident memory (RSS and PSS) of the program and every process it
started (the web and network processes). Medians over the rounds; both programs alternate."""
import os
import statistics
import subprocess
import sys
import tempfile
import time

from Xlib import X, display

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "app", "tests", "shell", "gui"))
from harness import start_display  # noqa: E402


def find_window(dpy, title):
    for win in dpy.screen().root.query_tree().children:
        try:
            if win.get_wm_name() == title and win.get_attributes().map_state == X.IsViewable:
                return win
        except Exception:
            continue
    return None


def colours(win):
    geo = win.get_geometry()
    image = win.get_image(0, 0, geo.width, geo.height, X.ZPixmap, 0xFFFFFFFF).data
    # 4 bytes a pixel; sample every 7th pixel to keep the poll cheap.
    return {bytes(image[i:i + 3]) for i in range(0, len(image), 28)}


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


def memory_kib(pids):
    rss = pss = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Rss:"):
                        rss += int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss += int(line.split()[1])
        except OSError:
            pass
    return rss, pss


def one_round(binary, title, need_content):
    home = tempfile.mkdtemp(prefix="kelvo-bench-")
    env = dict(os.environ, XDG_CONFIG_HOME=f"{home}/c", XDG_DATA_HOME=f"{home}/d", XDG_CACHE_HOME=f"{home}/k",
               XDG_RUNTIME_DIR=f"{home}/r", NO_AT_BRIDGE="1")
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    dpy = display.Display()
    start = time.monotonic()
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    window_drawn = None
    try:
        while True:
            if time.monotonic() - start > 30:
                raise RuntimeError(f"{binary}: no paint within 30 s")
            win = find_window(dpy, title)
            seen = colours(win) if win is not None else set()
            if window_drawn is None and seen and seen != {b"\0\0\0"}:
                window_drawn = time.monotonic() - start
            if window_drawn is not None and (len(seen) >= 2 or not need_content):
                first_paint = time.monotonic() - start
                break
            time.sleep(0.01)
        time.sleep(3)
        rss, pss = memory_kib(tree(proc.pid))
    finally:
        proc.kill()
        proc.wait()
        dpy.close()
        subprocess.run(["rm", "-rf", home])
    return first_paint, rss, pss, window_drawn


def main():
    app, bare = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    start_display()
    results = {"kelvo": [], "bare": []}
    for _ in range(rounds):
        results["kelvo"].append(one_round(app, "Kelvo", True))
        results["bare"].append(one_round(bare, "bare-webview", False))
    med = {name: [statistics.median(r[i] for r in rs) for i in range(4)] for name, rs in results.items()}
    k, b = med["kelvo"], med["bare"]
    print(f"window drawn      kelvo {k[3]:.3f} s   bare {b[3]:.3f} s   ratio {k[3] / b[3]:.2f}")
    print(f"first paint       kelvo {k[0]:.3f} s   bare {b[0]:.3f} s   ratio {k[0] / b[0]:.2f}")
    print(f"resident (RSS)    kelvo {k[1] / 1024:.1f} MiB   bare {b[1] / 1024:.1f} MiB   ratio {k[1] / b[1]:.2f}")
    print(f"proportional PSS  kelvo {k[2] / 1024:.1f} MiB   bare {b[2] / 1024:.1f} MiB   ratio {k[2] / b[2]:.2f}")


if __name__ == "__main__":
    main()
