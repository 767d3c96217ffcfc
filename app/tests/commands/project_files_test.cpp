// The project folder's files as the canvas reads them: bytes as they are, a type by
// extension, byte ranges for media, confined to the folder, GET only, and nothing while
// signed out or without a folder.
#include "commands/project_files.h"

#include <sys/stat.h>
#include <unistd.h>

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

// An answer as the page receives it: the bytes it is sent in place of the open file.
struct Received {
  // The five fields hold what a client could observe, so a case can compare a whole answer in one
  // step.
  int status = 0;
  std::string reason;
  std::string content_type;
  std::string body;
  std::string content_range;

  // Compares every field, so right bytes under a wrong reason, type or range still fail a case.
  bool operator==(const Received&) const = default;
  // GoogleTest finds this operator through the argument's type and uses it for failure messages.
  // PrintToString escapes the body, which keeps the NULs and control bytes of kPng readable.
  friend std::ostream& operator<<(std::ostream& os, const Received& r) {
    return os << r.status << " " << r.reason << " [" << r.content_type << "] range \"" << r.content_range << "\" "
              << ::testing::PrintToString(r.body);
  }
};

Received received(const ProjectFileAnswer& a) {
  Received r{a.status, std::string(a.reason), a.content_type, "", a.content_range};
  // An answer without an open file keeps an empty body, which is what the 403, 404, 405 and 416
  // expectations carry.
  if (!a.file) return r;
  r.body.resize(a.length);
  // Reads from the answer's own offset without depending on the descriptor's file position. For
  // "bytes=2-5" an offset of 2 and a length of 4 yield "2345".
  ssize_t n = ::pread(a.file.get(), r.body.data(), r.body.size(), static_cast<off_t>(a.offset));
  // A short read shrinks the body to what arrived and a failed one (-1) empties it, so either
  // shows up as a mismatch instead of as zero padding.
  r.body.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return r;
}

Received received(const AppState& state, std::string_view method, std::string_view path, std::string_view range = {}) {
  // The temporary answer lives until the end of this full expression, so its file is still open
  // during the read, and the returned copy owns its strings.
  return received(serve_project_file(state, method, path, range));
}

// The expected answer for a whole file; its range stays empty because no Content-Range belongs to
// a 200 here.
Received served(std::string type, std::string body) { return {200, "OK", std::move(type), std::move(body), ""}; }
// Shared by missing files, folders, the pipe and paths that lead out, so the reply does not tell
// these cases apart.
const Received kNotFoundAnswer{404, "Not Found", "text/plain", "", ""};
const Received kForbiddenAnswer{403, "Forbidden", "text/plain", "", ""};

// site/blog/images/Cat.png, site/font.WOFF2, site/notes.md, site/out -> ../secret.png,
// site/fifo; beside the folder: secret.png, site2/a.png.
class ProjectFiles : public ::testing::Test {
 protected:
  // Runs anew for each test, after app_ has been constructed, so folder() already has a harness to
  // ask.
  ProjectFiles() {
    write_file(folder() / "blog" / "images" / "Cat.png", kPng);
    write_file(folder() / "font.WOFF2", "wOF2");
    write_file(folder() / "notes.md", "# Notes\n");
    write_file(outside() / "secret.png", "secret");
    // The sibling's name starts with the folder's own name, so a check that only compares path
    // text as a prefix would let it through.
    write_file(outside() / "site2" / "a.png", "sibling");
    // The target is resolved from the link's own directory and names an existing file. The 404 for
    // "/out" therefore comes from leaving the folder, not from a dangling link.
    fs::create_symlink("../secret.png", folder() / "out");
    // Opening a pipe for reading normally waits for a writer, and none exists here, so a blocking
    // open would hang the test. EXPECT is used because ASSERT returns from its function, which a
    // constructor does not allow.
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
    Received want;
  };
  // The absolute path case starts with two slashes, so dropping one still leaves an absolute path.
  // The NUL case passes its length of 15 because a plain literal would end at "/notes.md", which
  // exists and would be served. POST and HEAD name a file that GET serves, so the method alone
  // causes the 405.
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
      {"POST", "POST", "/blog/images/Cat.png", {405, "Method Not Allowed", "text/plain", "", ""}},
      {"HEAD", "HEAD", "/blog/images/Cat.png", {405, "Method Not Allowed", "text/plain", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(received(app_.state(), c.method, c.path), c.want);
  }
}

// A media element seeks with a Range header; the answer is the open file and the part of it
// to send, never its bytes read ahead.
TEST_F(ProjectFiles, AnswersTheRangeAMediaElementAsksFor) {
  // Each byte is the digit of its own offset, so an expected body can be read straight off its
  // range.
  write_file(folder() / "clip.mp4", "0123456789");
  auto part = [](std::string body, std::string range) {
    return Received{206, "Partial Content", "video/mp4", std::move(body), std::move(range)};
  };
  const Received whole = served("video/mp4", "0123456789");
  // The star stands where the served range would be, leaving the size of 10 for the client to
  // correct its request.
  const Received past_the_end{416, "Range Not Satisfiable", "text/plain", "", "bytes */10"};
  struct Case {
    std::string name;
    std::string path;
    std::string range;
    Received want;
  };
  // Both ends are inclusive. "bytes=-3" counts from the end, 10 - 3 = 7, giving 7-9; "-30" is held
  // at 0 and an end of 100 at 9. A well-formed range that selects nothing, such as "10-" or "-0",
  // gets 416, while one that cannot be used, such as "5-2" or "x-", is ignored and the whole file
  // is sent with 200.
  const std::vector<Case> cases = {
      {"from the start", "/clip.mp4", "bytes=0-", part("0123456789", "bytes 0-9/10")},
      {"a middle part", "/clip.mp4", "bytes=2-5", part("2345", "bytes 2-5/10")},
      {"the rest from an offset", "/clip.mp4", "bytes=7-", part("789", "bytes 7-9/10")},
      {"the last bytes", "/clip.mp4", "bytes=-3", part("789", "bytes 7-9/10")},
      {"more last bytes than there are", "/clip.mp4", "bytes=-30", part("0123456789", "bytes 0-9/10")},
      {"an end past the file", "/clip.mp4", "bytes=7-100", part("789", "bytes 7-9/10")},
      {"one byte", "/clip.mp4", "bytes=9-9", part("9", "bytes 9-9/10")},
      {"unit in capitals, blanks", "/clip.mp4", "BYTES= 2 - 3 ", part("23", "bytes 2-3/10")},
      {"a start at the end", "/clip.mp4", "bytes=10-", past_the_end},
      {"no last bytes", "/clip.mp4", "bytes=-0", past_the_end},
      {"several ranges: the whole file", "/clip.mp4", "bytes=0-1,4-5", whole},
      {"another unit: the whole file", "/clip.mp4", "items=0-1", whole},
      {"an end before the start: the whole file", "/clip.mp4", "bytes=5-2", whole},
      {"not a number: the whole file", "/clip.mp4", "bytes=x-", whole},
      {"no dash: the whole file", "/clip.mp4", "bytes=3", whole},
      {"an empty header: the whole file", "/clip.mp4", "", whole},
      {"missing file", "/none.mp4", "bytes=0-", kNotFoundAnswer},
      {"link that leads out", "/out", "bytes=0-", kNotFoundAnswer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(received(app_.state(), "GET", c.path, c.range), c.want);
  }
}

TEST_F(ProjectFiles, AnEmptyFileHasNoRange) {
  write_file(folder() / "empty.mp3", "");
  EXPECT_EQ(received(app_.state(), "GET", "/empty.mp3"), served("audio/mpeg", ""));
  EXPECT_EQ(received(app_.state(), "GET", "/empty.mp3", "bytes=0-"),
            (Received{416, "Range Not Satisfiable", "text/plain", "", "bytes */0"}));
}

TEST(ProjectFilesGate, NothingWhileSignedOutOrWithoutAFolder) {
  struct Case {
    std::string name;
    testing::HarnessOptions options;
  };
  // Each case switches off one condition and keeps the other, so neither can stand in for the
  // other.
  const std::vector<Case> cases = {
      {"signed out with a folder", {.signed_in = false, .with_folder = true}},
      {"signed in without a folder", {.signed_in = true, .with_folder = false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppHarness app(c.options);
    // The file is written in both cases, so the 403 cannot be blamed on a missing file.
    write_file(app.folder() / "a.png", "png");
    EXPECT_EQ(received(app.state(), "GET", "/a.png"), kForbiddenAnswer);
  }
}

TEST(ProjectFileTypes, ByExtension) {
  struct Case {
    std::string path;
    std::string_view want;
  };
  // Only an extension of the last path component counts, whatever its case: "dir.png/file" has
  // none. HTML is deliberately expected as plain bytes, like an unknown type.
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
