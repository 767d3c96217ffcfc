"""Journey: a site whose Markdown pages show pictures of the project folder, built by the
service and opened in the visual editor. Each picture is drawn in the canvas at its own size,
read from the folder through the application's read-only file scheme: a picture of the
homepage and one beside a page in a subfolder; nothing outside the folder is served."""
import os
import struct
import zlib

from selenium.webdriver.common.by import By

from fixture import EMAIL, Journey, main, wait_for


def png(width, height):
    """A PNG of one colour, width x height pixels."""
    raw = b"".join(b"\x00" + bytes([200, 80, 40]) * width for _ in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


HOME = "# Pictures\n\nOur cat:\n\n![A cat](images/cat.png)\n"
GARDEN = "# Garden\n\n![A bean](bean.png)\n"


class ImagesJourney(Journey):
    def test_page_pictures_drawn_from_the_folder(self):
        self.service.create_account()
        self.write_site_file("index.md", HOME)
        self.write_site_file("garden/index.md", GARDEN)
        self.write_binary("images/cat.png", png(40, 30))
        self.write_binary("garden/bean.png", png(24, 16))
        self.launch()
        self.start_watching()
        for key in ("/index.md", "/garden/index.md", "/images/cat.png", "/garden/bean.png"):
            wait_for(f"{key} on the service", lambda key=key: key in self.service("files", EMAIL))
        self.call("trigger_build")
        wait_for("the site built", lambda: "garden/index.html" in self.service("site-pages", EMAIL))
        self.assertIn('src="images/cat.png"', self.service("site-pages", EMAIL)["index.html"])

        self.navigate("Visual Editor")
        self.wait_canvas_heading("Pictures")
        self.assertEqual(self.wait_picture(), [40, 30, "kelvo-project://files/images/cat.png"])
        self.shot("editor-pictures")

        self.click_tree("garden")
        self.wait_canvas_heading("Garden")
        self.assertEqual(self.wait_picture(), [24, 16, "kelvo-project://files/garden/bean.png"])

        # A picture the folder lacks stays broken offline (the site is not reachable here),
        # and nothing outside the folder is served: the scheme answers no parent's file.
        outside = os.path.join(self.home, "secret.png")
        with open(outside, "wb") as f:
            f.write(png(8, 8))
        self.assertEqual(self.canvas_probe("kelvo-project://files/..%2Fsecret.png"), 0)
        self.assertEqual(self.canvas_probe("kelvo-project://files/images/cat.png"), 40)

    # ---- helpers --------------------------------------------------------------------------

    def write_binary(self, name, data):
        path = os.path.join(self.site, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    def wait_picture(self):
        """The canvas's first picture once it has loaded or failed: its own width and height
        and its address without the page's original after the marker."""
        script = ("const i = document.querySelector('img');"
                  "if (!i || !i.complete) return null;"
                  "return [i.naturalWidth, i.naturalHeight, i.getAttribute('src').split('#')[0]]")
        return wait_for("the canvas's picture loaded", lambda: self.canvas(script))

    def canvas_probe(self, address):
        """Loads `address` as a picture inside the canvas and answers its width (0: not drawn)."""
        return self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "const doc = document.querySelector('.gjs-frame').contentDocument;"
            "const i = doc.createElement('img');"
            "i.onload = () => done(i.naturalWidth); i.onerror = () => done(0);"
            "i.src = arguments[0];", address)

    def click_tree(self, label):
        css = f'[role="tree"] [role="treeitem"][data-path="{label}"]'
        wait_for(f"tree row {label!r}", lambda: next(
            (row for row in self.driver.find_elements(By.CSS_SELECTOR, css) if row.is_displayed()), None)).click()


if __name__ == "__main__":
    main()
