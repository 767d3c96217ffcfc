// The project folder's files as the canvas reads them: bytes as they are, a type by
// extension, confined to the folder, GET only, and nothing while signed out or without a
// folder.
#include "commands/project_files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/app_harness.h"
#include "common/test_support.h"

namespace app_lib::commands {
namespace {

namespace fs = std::filesystem;
using kelvo_client::test_support::write_file;
using testing::AppHarness;

// A PNG's first bytes: not UTF-8, with a NUL, so a text read would fail or cut them short.
const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

ProjectFileAnswer served(std::string type, std::string body) { return {200, "OK", std::move(type), std::move(body)}; }
const ProjectFileAnswer kNotFoundAnswer{404, "Not Found", "text/plain", ""};
const ProjectFileAnswer kForbiddenAnswer{403, "Forbidden", "text/plain", ""};

// site/blog/images/Cat.png, site/font.WOFF2, site/notes.md, site/out -> ../secret.png,
// site/fifo; beside the folder: secret.png, site2/a.png.
class ProjectFiles : public ::testing::Test {
 protected:
  ProjectFiles() {
    write_file(folder() / "blog" / "images" / "Cat.png", kPng);
    write_file(folder() / "font.WOFF2", "wOF2");
    write_file(folder() / "notes.md", "# Notes\n");
    write_file(outside() / "secret.png", "secret");
    write_file(outside() / "site2" / "a.png", "sibling");
    fs::create_symlink("../secret.png", folder() / "out");
    EXPECT_EQ(::mkfifo((folder() / "fifo").c_str(), 0600), 0);
  }
  fs::path folder() const { return app_.folder(); }
  fs::path outside() const { return app_.folder().parent_path(); }

  AppHarness app_{{.signed_in = true, .with_folder = true}};
};

TEST_F(ProjectFiles, ServesFilesBeneathTheFolderAndNothingElse) {
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    ProjectFileAnswer want;
  };
  const std::vector<Case> cases = {
      {"image with its bytes", "GET", "/blog/images/Cat.png", served("image/png", kPng)},
      {"without the leading slash", "GET", "blog/images/Cat.png", served("image/png", kPng)},
      {"lower-cased key as pages carry it", "GET", "/blog/images/cat.png", served("image/png", kPng)},
      {"extension in upper case", "GET", "/font.WOFF2", served("font/woff2", "wOF2")},
      {"other files as plain bytes", "GET", "/notes.md", served("application/octet-stream", "# Notes\n")},
      {"dot components inside", "GET", "/blog/./images/../images/Cat.png", served("image/png", kPng)},
      {"missing", "GET", "/blog/none.png", kNotFoundAnswer},
      {"parent folder", "GET", "/../secret.png", kNotFoundAnswer},
      {"sibling through the parent", "GET", "/../site2/a.png", kNotFoundAnswer},
      {"absolute path outside", "GET", "/" + (outside() / "secret.png").string(), kNotFoundAnswer},
      {"link that leads out", "GET", "/out", kNotFoundAnswer},
      {"no listing of a folder", "GET", "/blog/images/", kNotFoundAnswer},
      {"no listing of a folder named without slash", "GET", "/blog", kNotFoundAnswer},
      {"no listing of the folder itself", "GET", "/", kNotFoundAnswer},
      {"named pipe does not block", "GET", "/fifo", kNotFoundAnswer},
      {"NUL", "GET", std::string("/notes.md\0/../x", 15), kNotFoundAnswer},
      {"POST", "POST", "/blog/images/Cat.png", {405, "Method Not Allowed", "text/plain", ""}},
      {"HEAD", "HEAD", "/blog/images/Cat.png", {405, "Method Not Allowed", "text/plain", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serve_project_file(app_.state(), c.method, c.path), c.want);
  }
}

TEST(ProjectFilesGate, NothingWhileSignedOutOrWithoutAFolder) {
  struct Case {
    std::string name;
    testing::HarnessOptions options;
  };
  const std::vector<Case> cases = {
      {"signed out with a folder", {.signed_in = false, .with_folder = true}},
      {"signed in without a folder", {.signed_in = true, .with_folder = false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppHarness app(c.options);
    write_file(app.folder() / "a.png", "png");
    EXPECT_EQ(serve_project_file(app.state(), "GET", "/a.png"), kForbiddenAnswer);
  }
}

TEST(ProjectFileTypes, ByExtension) {
  struct Case {
    std::string path;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {"a/b.jpg", "image/jpeg"},
      {"B.JPEG", "image/jpeg"},
      {"x.svg", "image/svg+xml"},
      {"x.webp", "image/webp"},
      {"x.gif", "image/gif"},
      {"f.woff", "font/woff"},
      {"v.mp4", "video/mp4"},
      {"v.webm", "video/webm"},
      {"a.mp3", "audio/mpeg"},
      {"noext", "application/octet-stream"},
      {"dir.png/file", "application/octet-stream"},
      {"x.html", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(content_type_for(c.path), c.want);
  }
}

}  // namespace
}  // namespace app_lib::commands
