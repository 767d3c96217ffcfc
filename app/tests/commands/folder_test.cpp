// Folder commands through the dispatcher: choosing the folder, reading it back, and
// starting the file manager (a stub xdg-open on PATH records its arguments).
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/app_harness.h"
#include "common/test_support.h"

namespace app_lib::commands {
namespace {

namespace fs = std::filesystem;
using kelvo_client::test_support::read_file;
using kelvo_client::test_support::ScopedEnv;
using kelvo_client::test_support::write_file;
using testing::Answer;
using testing::AppHarness;
using ::testing::ElementsAre;
using testing::HarnessOptions;
using ::testing::IsEmpty;
using testing::Level;
using namespace std::chrono_literals;

// The JSON text of a string (the harness's quoted() also takes paths, so a std::string is ambiguous).
std::string json_string(std::string_view text) { return testing::quoted(text); }

// Building the arguments from an escaped string lets quotes, backslashes and even a NUL in a path
// arrive intact.
std::string path_args(std::string_view path) { return R"({"path":)" + json_string(path) + "}"; }

// The process's working folder for the life of the object.
class ScopedCwd {
 public:
  // The old folder is saved in the initializer, before the body changes it. The working folder
  // belongs to the whole process, so relative paths everywhere in it are affected until the
  // destructor runs.
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }
  // A copy would restore the old folder a second time, possibly in the middle of another test.
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  fs::path old_;
};

// One path that select_folder must refuse, with the answer and the error lines it leaves.
struct RefusedFolder {
  const char* name;
  std::string path;  // relative to the scratch folder unless empty
  const char* want;
  std::vector<std::string> errors;  // ERROR lines, "{}" standing for the debug form of the path
};

void PrintTo(const RefusedFolder& c, std::ostream* os) { *os << c.name; }

class SelectFolderRefusals : public ::testing::TestWithParam<RefusedFolder> {};

// The harness starts with a folder chosen, which makes it possible to see that a refused path
// leaves the earlier choice alone.
TEST_P(SelectFolderRefusals, KeepTheFolderAndAnswerTheReason) {
  const RefusedFolder& c = GetParam();
  AppHarness app({.with_folder = true});
  write_file(app.scratch() / "notes.txt", "x");
  // Empty text must stay empty. Joined to the scratch folder it would name that folder itself,
  // which exists, and the case would no longer test what it says.
  const std::string path = c.path.empty() ? std::string() : (app.scratch() / c.path).string();

  EXPECT_EQ(app.invoke("select_folder", path_args(path)), Answer::failure(c.want));
  EXPECT_EQ(app.invoke("get_current_folder"), Answer::success(testing::quoted(app.folder())));
  std::vector<std::string> want_errors;
  // The line comes from the table at run time, so fmt has to be told not to check it while
  // compiling.
  for (const std::string& line : c.errors) want_errors.push_back(fmt::format(fmt::runtime(line), json_string(path)));
  EXPECT_EQ(app.messages(Level::Error), want_errors);
}

// The NUL case gives its length, 7 for "site", the NUL and "/x"; without it the string would end
// after "site". It is also the one refusal that logs no error line.
INSTANTIATE_TEST_SUITE_P(
    Paths, SelectFolderRefusals,
    ::testing::Values(
        RefusedFolder{"missing",
                      "nowhere",
                      "Internal error: Folder does not exist",
                      {"[select_folder] Folder does not exist: {}"}},
        RefusedFolder{
            "empty_text", "", "Internal error: Folder does not exist", {"[select_folder] Folder does not exist: {}"}},
        RefusedFolder{"file",
                      "notes.txt",
                      "Internal error: Path is not a directory",
                      {"[select_folder] Path is not a directory: {}"}},
        RefusedFolder{"nul_inside", std::string("site\0/x", 7), "Internal error: Path contains a NUL character", {}}),
    [](const ::testing::TestParamInfo<RefusedFolder>& info) { return std::string(info.param.name); });

// The checks run in order, existence first and then the kind of path. A file passes the first, so
// "Folder exists: true" is logged, and the line about being a directory never comes.
TEST(SelectFolder, FileIsRefusedAfterItsExistenceIsLogged) {
  AppHarness app;
  write_file(app.scratch() / "notes.txt", "x");
  const fs::path file = app.scratch() / "notes.txt";
  EXPECT_FALSE(app.invoke("select_folder", path_args(file.string())).ok);
  EXPECT_THAT(app.messages(Level::Info), ElementsAre("[select_folder] Called with path: " + file.string(),
                                                     "[select_folder] PathBuf created: " + testing::quoted(file),
                                                     "[select_folder] Folder exists: true"));
}

// The trailing slash survives both in the state and in the log, so the path is not normalized on
// its way in.
TEST(SelectFolder, StoresTheTextAsSentAndLogsEachStep) {
  AppHarness app;
  const std::string sent = app.folder().string() + "/";
  EXPECT_EQ(app.invoke("select_folder", path_args(sent)), Answer::success("null"));
  EXPECT_EQ(app.invoke("get_current_folder"), Answer::success(json_string(sent)));
  EXPECT_THAT(
      app.messages(Level::Info),
      ElementsAre("[select_folder] Called with path: " + sent, "[select_folder] PathBuf created: " + json_string(sent),
                  "[select_folder] Folder exists: true", "[select_folder] Is directory: true",
                  "[select_folder] Folder path stored in state: " + json_string(sent),
                  "[select_folder] Command completed successfully"));
  // Choosing a folder changes the running state only; the configured root folder stays unset.
  EXPECT_EQ(app.state().config.root_folder, std::nullopt) << "the choice reached the settings";
}

// The link's own path is kept, not the folder it points to.
TEST(SelectFolder, LinkIsStoredUnresolved) {
  AppHarness app;
  const fs::path link = app.scratch() / "link";
  fs::create_directory_symlink(app.folder(), link);
  EXPECT_EQ(app.invoke("select_folder", path_args(link.string())), Answer::success("null"));
  EXPECT_EQ(app.invoke("get_current_folder"), Answer::success(testing::quoted(link)));
}

// The sync status has to follow the choice at once, without a restart or a sync in between.
TEST(SelectFolder, StatusShowsTheNewFolder) {
  AppHarness app;
  EXPECT_EQ(app.invoke("get_current_folder"), Answer::success("null"));
  ASSERT_EQ(app.invoke("select_folder", path_args(app.folder().string())), Answer::success("null"));
  EXPECT_THAT(app.invoke("get_sync_status").text,
              ::testing::HasSubstr(R"("folder_path":)" + testing::quoted(app.folder())));
}

TEST(FolderText, BytesThatAreNotUtf8AreReplaced) {
  AppHarness app;
  // A lone 0xE9 byte is not valid UTF-8. The path is put into the state directly, as the JSON
  // arguments of select_folder are text. The answer must itself be valid JSON text, so the byte
  // comes back as U+FFFD.
  app.state().current_folder.set(app.scratch() / "caf\xe9");
  EXPECT_EQ(app.invoke("get_current_folder"), Answer::success(json_string(app.scratch().string() + "/caf\uFFFD")));
}

// A stub xdg-open first on PATH writes its argument count and arguments, one a line.
class RevealFolder : public ::testing::Test {
 protected:
  RevealFolder() {
    // The stub writes to a temporary name and renames it at the end. The record therefore appears
    // in one step, and a reader that finds it never sees half of it.
    write_file(stubs_ / "xdg-open",
               "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$KELVO_ARGV_RECORD.tmp\"\n"
               "mv \"$KELVO_ARGV_RECORD.tmp\" \"$KELVO_ARGV_RECORD\"\n");
    // Without the execute permission the stub could not be started.
    fs::permissions(stubs_ / "xdg-open", fs::perms::owner_all);
  }

  // The stub's record, once it is complete; empty after 30 s (a safety net) without one.
  std::string recorded() const {
    // The child runs on its own, so its record may appear only after the command has answered.
    // Hence the polling, every 10 ms.
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      if (fs::exists(record_)) return read_file(record_);
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }

  // Must stay the first member: the paths and both environment settings below are derived from its
  // scratch folder. Members are destroyed in reverse order, so the environment is restored before
  // the harness goes away.
  AppHarness app_;
  const fs::path stubs_ = app_.scratch() / "bin";
  const fs::path record_ = app_.scratch() / "argv.txt";
  // The old PATH is kept behind the stub folder because the stub itself needs mv. The environment
  // must have a PATH to begin with.
  ScopedEnv path_{"PATH", stubs_.string() + ":" + std::getenv("PATH")};
  ScopedEnv record_env_{"KELVO_ARGV_RECORD", record_.string()};
};

// The record starts with the argument count, so "1" and the path mean that exactly one argument
// was passed. A successful start leaves no log line.
TEST_F(RevealFolder, StartsTheFileManagerWithTheFolder) {
  EXPECT_EQ(app_.invoke("reveal_folder", path_args(app_.folder().string())), Answer::success("null"));
  EXPECT_EQ(recorded(), "1\n" + app_.folder().string() + "\n");
  for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug}) {
    EXPECT_THAT(app_.messages(level), IsEmpty());
  }
}

// The file itself is handed over, not the folder that contains it.
TEST_F(RevealFolder, FileIsShownAsWell) {
  write_file(app_.folder() / "page.md", "# Hi");
  EXPECT_EQ(app_.invoke("reveal_folder", path_args((app_.folder() / "page.md").string())), Answer::success("null"));
  EXPECT_EQ(recorded(), "1\n" + (app_.folder() / "page.md").string() + "\n");
}

// Passed on as typed, "--help" would be read as an option. As an absolute path it starts with a
// slash and can only be a path.
TEST_F(RevealFolder, RelativeNameLikeAnOptionIsPassedAsAbsolutePath) {
  fs::create_directory(app_.scratch() / "--help");
  // The relative name exists only under the scratch folder, so the process has to be there when
  // the command looks it up.
  ScopedCwd cwd(app_.scratch());
  EXPECT_EQ(app_.invoke("reveal_folder", path_args("--help")), Answer::success("null"));
  EXPECT_EQ(recorded(), "1\n" + (app_.scratch() / "--help").string() + "\n");
}

// The count of 1 and the unchanged text show that blanks, quotes, "$(...)" and "*" reach the
// program as one plain argument.
TEST_F(RevealFolder, TextThatAShellWouldExpandIsPassedUnchanged) {
  const fs::path odd = app_.scratch() / "$(touch pwned); 'q' \"d\" *";
  fs::create_directory(odd);
  EXPECT_EQ(app_.invoke("reveal_folder", path_args(odd.string())), Answer::success("null"));
  EXPECT_EQ(recorded(), "1\n" + odd.string() + "\n");
  EXPECT_FALSE(fs::exists(app_.scratch() / "pwned"));
}

TEST_F(RevealFolder, ChildIsReaped) {
  ASSERT_EQ(app_.invoke("reveal_folder", path_args(app_.folder().string())), Answer::success("null"));
  // Waits until the stub has written its record, so the loop below looks for a child that really
  // was started.
  ASSERT_FALSE(recorded().empty());
  // Without a reaper the exited stub would stay a zombie child of this process.
  siginfo_t info{};
  bool no_children = false;
  for (auto until = std::chrono::steady_clock::now() + 30s; !no_children && std::chrono::steady_clock::now() < until;) {
    // WNOWAIT only looks and leaves an exited child in place, so the test does not do the reaping
    // itself. WNOHANG keeps it from blocking on a running one. The call fails with ECHILD only
    // when the process has no child left at all.
    no_children = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
    if (!no_children) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(no_children) << "a child is left unreaped";
}

TEST_F(RevealFolder, MissingPathStartsNothing) {
  EXPECT_EQ(app_.invoke("reveal_folder", path_args((app_.scratch() / "gone").string())),
            Answer::failure("Internal error: Folder does not exist"));
  // Cut off at its NUL, this path would read "/tmp", an existing folder; it has to be refused as a
  // whole.
  EXPECT_EQ(app_.invoke("reveal_folder", path_args(std::string("/tmp\0/x", 7))),
            Answer::failure("Internal error: Path contains a NUL character"));
  // Nothing signals that a program was not started, so a stub started by mistake gets a moment to
  // write its record.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fs::exists(record_));
}

TEST_F(RevealFolder, ProgramNotFoundAnswersTheSystemText) {
  fs::create_directory(app_.scratch() / "empty");
  // Replaces PATH completely, leaving neither the stub nor an installed program to be found. The
  // folder does exist, so the error text comes from starting the program and not from checking the
  // path.
  ScopedEnv path("PATH", (app_.scratch() / "empty").string());
  EXPECT_EQ(app_.invoke("reveal_folder", path_args(app_.folder().string())),
            Answer::failure("Internal error: No such file or directory (os error 2)"));
}

}  // namespace
}  // namespace app_lib::commands
