"""Journey: the homepage waits in the visual editor to be built again from its Markdown file,
changed on disk after an edit was saved, while the user goes on with another page. That page
takes edits and saves them as usual; back on the homepage, it says it waits and takes no edit
until the rebuilt page shows, which then takes edits."""
import os

from editor_steps import ALL, BUILD_WAIT, BY_HAND, MARKET, SAVED, SOON, EditorSteps, rebuild_notice
from fixture import EMAIL, Journey, main, wait_for

BLOG = "# Blog\n\nFirst post soon.\n"
BLOG_SAVED = BLOG.replace("# Blog\n", "# Blog News\n")

NOTICE = rebuild_notice("index.md")
HOME = ("h1", "tbody td", "p")


class EditorPagesJourney(EditorSteps, Journey):
    def test_another_page_while_the_homepage_waits(self):
        self.open_editor_on({"blog/index.md": BLOG, "index.md": MARKET},
                            lambda: "Sunday" in self.home_page() and "First post" in self.site_page("blog"),
                            "Market Days", BUILD_WAIT)

        # An edit of a table cell saved, then the same file changed on disk: the service builds
        # the page again later.
        self.type_at_end("tbody td", "s")
        self.save()
        home = os.path.join(self.site, "index.md")
        wait_for("the saved edit in the folder", lambda: open(home).read() == SAVED)
        wait_for("the saved edit on the service's page", lambda: "Sundays" in self.home_page())
        self.write_site_file("index.md", BY_HAND)

        # The blog chosen at once, before the homepage shows the change: it does not wait, and
        # its edit is saved.
        self.choose_in_tree("blog")
        self.wait_canvas_heading("Blog")
        self.type_at_end("h1", " News")
        self.assertNotIn("is being rebuilt", self.text())
        self.assertFalse(self.covered())
        self.save()
        blog = os.path.join(self.site, "blog", "index.md")
        wait_for("the blog's edit in the folder", lambda: open(blog).read() == BLOG_SAVED, SOON)
        wait_for("the blog's edit on the service's page", lambda: "Blog News" in self.site_page("blog"), SOON)
        self.assertNotIn("Park right behind", self.home_page(), "the homepage was built before it was shown again")

        # Back on the homepage: the older page, covered, until it is built.
        self.choose_in_tree("Homepage")
        self.wait_text(NOTICE, SOON)
        self.assertEqual(self.canvas_texts(*HOME), ["Market Days", "Sundays", "Park behind the bakery."])
        self.assertTrue(self.covered())
        # Its file, opened from the tree, shows the disk's text and takes no typing.
        self.choose_in_tree("index.md")
        wait_for("the disk's text in the source pane", lambda: self.source_text() == BY_HAND, SOON)
        self.assertTrue(self.source_read_only())
        self.shot("editor-pages-waiting")

        wait_for("the rebuilt page in the canvas",
                 lambda: self.canvas_texts(*HOME) == ["Market Days", "Sundays", "Park right behind the bakery."],
                 BUILD_WAIT)
        self.wait_no_text("is being rebuilt")
        self.assertFalse(self.covered())
        wait_for("the rebuilt page's file in the source pane", lambda: self.source_text() == BY_HAND, SOON)

        # The rebuilt page takes an edit; every edit is on the service.
        self.type_at_end("h1", " Out")
        self.save()
        wait_for("the last edit in the folder", lambda: open(home).read() == ALL)
        wait_for("the last edit on the service's page", lambda: "Market Days Out" in self.home_page())
        self.assertEqual(self.service("file", EMAIL, "/index.md"), ALL)
        self.assertEqual(self.service("file", EMAIL, "/blog/index.md"), BLOG_SAVED)


if __name__ == "__main__":
    main()
