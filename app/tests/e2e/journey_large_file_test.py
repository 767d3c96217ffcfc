"""Journey: a page that names one large picture of the project folder many times, each time
under its own address, as a page of a site with large media can. The application streams each
answer from the open file: however often the file is asked for, the window process grows by a
fraction of its size, and every copy the page receives is whole."""
import os
import struct
import time

from fixture import Journey, main, wait_for

# The file: a 4096 x 4096 BMP of 32-bit pixels, 64 MiB after its header.
SIDE = 4096
PIXELS = SIDE * SIDE * 4
# The page names it this often, each address with its own query so that no load shares another's.
REFERENCES = 24
# The goal for 24 references to a 64 MiB file: under 128 MiB of growth at the peak (read whole,
# each answer held the file: 24 x 64 MiB).
GROWTH_LIMIT = 128 * 1024 * 1024


def bmp_header(side, pixels):
    return (b"BM" + struct.pack("<IHHI", 54 + pixels, 0, 0, 54)
            + struct.pack("<IiiHHIIiiII", 40, side, side, 1, 32, 0, pixels, 2835, 2835, 0, 0))


def status_bytes(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise AssertionError(f"no {field} for process {pid}")


def threads(pid):
    """Every thread of the process and of the processes below it (one that ended meanwhile is
    left out)."""
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        found.append(int(task))
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                children = f.read().split()
        except FileNotFoundError:
            continue
        for child in children:
            found += threads(int(child))
    return found


def two_processors(pid):
    """The application, its web processes and the threads they start from now on run on two
    processors: the web process then takes the bytes slower than the disk gives them, as on a
    small machine, however many the test's machine has."""
    cpus = set(sorted(os.sched_getaffinity(pid))[:2])
    for thread in threads(pid):
        try:
            os.sched_setaffinity(thread, cpus)
        except ProcessLookupError:
            pass


def bytes_read(pid):
    with open(f"/proc/{pid}/io") as f:
        return int(next(line for line in f if line.startswith("rchar:")).split()[1])


class LargeFileJourney(Journey):
    def test_a_large_file_named_many_times_is_streamed(self):
        self.service.create_account()
        with open(os.path.join(self.site, "mural.bmp"), "wb") as f:
            f.write(bmp_header(SIDE, PIXELS))
            f.truncate(54 + PIXELS)
        self.launch()
        self.sign_in()
        self.click("Choose Folder")
        self.wait_text("Start Sync")
        pid = self.app.proc.pid
        two_processors(pid)

        # The kernel sets the peak back to what the process holds now.
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
        before = status_bytes(pid, "VmRSS")
        read_before = bytes_read(pid)
        self.js("for (let i = 0; i < arguments[0]; i++) {"
                "  const img = document.createElement('img');"
                "  img.className = 'probe'; img.style.display = 'none';"
                "  img.src = `kelvo-project://files/mural.bmp?${i}`;"
                "  document.body.appendChild(img);"
                "}", REFERENCES)
        # A picture loads once all of its bytes arrived; each knows its size from its header.
        widths = wait_for("every copy of the picture loaded", lambda: self.js(
            "const all = [...document.querySelectorAll('img.probe')];"
            "return all.every((i) => i.complete) ? all.map((i) => i.naturalWidth) : null"))
        growth = status_bytes(pid, "VmHWM") - before
        served = bytes_read(pid) - read_before
        print(f"\n{REFERENCES} references to a {PIXELS >> 20} MiB file: {served >> 20} MiB read, "
              f"peak growth {growth >> 20} MiB (limit {GROWTH_LIMIT >> 20} MiB)")
        self.assertEqual(widths, [SIDE] * REFERENCES)
        self.assertGreaterEqual(served, REFERENCES * PIXELS)
        self.assertLess(growth, GROWTH_LIMIT)


if __name__ == "__main__":
    main()
