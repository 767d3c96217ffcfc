// The local source file commands on real folders: reads and writes confined to the project
// folder (against "..", absolute paths, links out of it, a NUL), atomic writes, and element
// edits carried back into sources through the chunk manifest or a text search.
#include "commands/local_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/app_harness.h"
#include "common/test_support.h"
#include "support/log.h"

namespace app_lib::commands {
namespace {

namespace fs = std::filesystem;
using dispatch::Answer;
using kelvo_client::support::log::Level;
using kelvo_client::test_support::read_file;
using kelvo_client::test_support::write_file;
using testing::AppHarness;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::quoted;

// The tests compare whole answers, so the operating system's message and its number belong to the
// expected text. A read gives this when the path, or the target of a link, does not exist, even if
// the place would have been outside the folder.
constexpr const char* kNotFound = "Internal error: File not found: No such file or directory (os error 2)";
// Reads and writes share this refusal, but they reach it differently: a read needs an existing
// target first, while a write also gives it for a file that does not exist yet, as with
// "../x.txt".
constexpr const char* kOutside = "Internal error: Path traversal not allowed";

// The JSON library does the escaping, so quotes, multi-byte text and an embedded NUL reach the
// command intact. The string_view carries its own length, which keeps the bytes after a NUL.
std::string args(std::string_view path) { return nlohmann::json{{"path", path}}.dump(); }
std::string args(std::string_view path, std::string_view content) {
  return nlohmann::json{{"path", path}, {"content", content}}.dump();
}

// Every entry below `dir`, so a test can show that a refused call created nothing.
std::vector<std::string> entries(const fs::path& dir) {
  // The iterator does not follow links to folders by default, so "outdir" is listed as one entry
  // and its target is not entered through it. Directory order is unspecified, hence the sort
  // before lists are compared. The result holds names and no contents; tests that care about
  // contents read the files as well.
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// A project folder "site" beside a sibling "site2" and a file outside, in the harness's
// scratch folder:
//   site/notes/a.md, site/bad.md (not UTF-8), site/inside -> notes/a.md,
//   site/out -> ../outside.txt, site/outdir -> ../elsewhere, site/gone -> /nowhere/x,
//   site/fifo (a named pipe); outside.txt, elsewhere/secret.txt, site2/a.md
class LocalFiles : public ::testing::Test {
 protected:
  // Relative link targets are resolved from the folder that holds the link, so "../outside.txt"
  // inside "site" means the file beside "site". Creating a link does not check its target, which
  // is what lets "gone" dangle.
  LocalFiles() {
    write_file(folder() / "notes" / "a.md", "# Notes\n");
    // Neither 0xff nor 0xfe can occur in UTF-8, so this file exists and opens but fails when its
    // text is validated.
    write_file(folder() / "bad.md", std::string("\xff\xfe", 2));
    write_file(outside() / "outside.txt", "outside\n");
    write_file(outside() / "elsewhere" / "secret.txt", "secret\n");
    write_file(outside() / "site2" / "a.md", "sibling\n");
    fs::create_symlink("notes/a.md", folder() / "inside");
    fs::create_symlink("../outside.txt", folder() / "out");
    fs::create_symlink("../elsewhere", folder() / "outdir");
    fs::create_symlink("/nowhere/x", folder() / "gone");
    // A pipe with no writer would block a plain open for reading, so the read command has to
    // recognise it without waiting. EXPECT is used because a fatal ASSERT returns from the
    // function, which a constructor does not allow.
    EXPECT_EQ(::mkfifo((folder() / "fifo").c_str(), 0600), 0);
  }

  fs::path folder() const { return app_.folder(); }
  // This is the parent of the project folder, so a listing of it covers the project folder too. A
  // refused write that left something inside "site" would show up in the same comparison.
  fs::path outside() const { return app_.folder().parent_path(); }

  // Members are built before the constructor body runs, so folder() already names a real place
  // when the files and links are made.
  AppHarness app_{{.signed_in = true, .with_folder = true}};
};

// ---- read_local_source_file -------------------------------------------------------------

TEST_F(LocalFiles, ReadsAnswerTheTextOrTheRightRefusal) {
  // "site2" begins with "site", so a containment check that compared plain string prefixes would
  // accept the sibling. With another folder name those cases would no longer test that.
  ASSERT_EQ(folder().filename(), "site") << "the sibling cases assume the harness's folder name";
  struct Case {
    std::string name;
    std::string path;
    Answer want;
  };
  // The wanted answers also fix the order of the checks: a NUL is refused, then a missing target,
  // then a place outside, and then come the failures of reading itself. So "../none.txt" is
  // missing rather than outside. The NUL case passes its length, 10 + 1 + 7 = 18 bytes, because a
  // plain literal would end at "notes/a.md" and read successfully.
  const std::vector<Case> cases = {
      {"file inside", "notes/a.md", Answer::success(quoted(std::string_view("# Notes\n")))},
      {"absolute inside", (folder() / "notes/a.md").string(), Answer::success(quoted(std::string_view("# Notes\n")))},
      {"dot components", "./notes/../notes/a.md", Answer::success(quoted(std::string_view("# Notes\n")))},
      {"link inside to inside", "inside", Answer::success(quoted(std::string_view("# Notes\n")))},
      {"missing", "notes/none.md", Answer::failure(kNotFound)},
      {"missing outside is missing first", "../none.txt", Answer::failure(kNotFound)},
      {"parent folder", "../outside.txt", Answer::failure(kOutside)},
      {"absolute outside", (outside() / "outside.txt").string(), Answer::failure(kOutside)},
      {"sibling whose name extends the folder's", (outside() / "site2/a.md").string(), Answer::failure(kOutside)},
      {"sibling through the parent", "../site2/a.md", Answer::failure(kOutside)},
      {"link to a file outside", "out", Answer::failure(kOutside)},
      {"link to a folder outside", "outdir/secret.txt", Answer::failure(kOutside)},
      {"dangling link", "gone", Answer::failure(kNotFound)},
      {"through a file", "notes/a.md/x",
       Answer::failure("Internal error: File not found: Not a directory (os error 20)")},
      {"a folder", "notes", Answer::failure("Internal error: Failed to read file: Is a directory (os error 21)")},
      {"the folder itself", ".", Answer::failure("Internal error: Failed to read file: Is a directory (os error 21)")},
      {"not UTF-8", "bad.md",
       Answer::failure("Internal error: Failed to read file: stream did not contain valid UTF-8")},
      {"named pipe does not block", "fifo",
       Answer::failure("Internal error: Failed to read file: Invalid argument (os error 22)")},
      {"NUL", std::string("notes/a.md\0../../x", 18), Answer::failure("Internal error: Invalid file path")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One harness serves all the cases, so the log is emptied to leave just the lines of the
    // current call.
    app_.logs().clear();
    EXPECT_EQ(app_.invoke("read_local_source_file", args(c.path)), c.want);
    std::vector<std::string> logged = app_.messages(Level::Info);
    // The line comes once the path is accepted, before the file is read.
    if (c.want.ok || c.want.text.starts_with("Internal error: Failed to read file")) {
      // The line carries the path as it was sent, not its resolved form: the link case logs
      // "inside", not "notes/a.md".
      EXPECT_THAT(logged, ElementsAre("Reading local source file: " + c.path));
    } else {
      EXPECT_THAT(logged, IsEmpty());
    }
  }
}

// This uses its own harness instead of the fixture, because the fixture always chooses a folder.
// The account is signed in, so the missing folder is the one condition left to refuse the calls.
TEST(LocalFilesNoFolder, EveryCommandNeedsAFolderAndLogsNothing) {
  AppHarness app({.signed_in = true});
  EXPECT_EQ(app.invoke("read_local_source_file", args("a.md")), Answer::failure("No folder selected"));
  EXPECT_EQ(app.invoke("write_local_source_file", args("a.md", "x")), Answer::failure("No folder selected"));
  // Even an empty list of updates is refused, so the folder check does not depend on there being
  // work to do.
  EXPECT_EQ(app.invoke("apply_local_reverse_map", R"({"updates":[]})"), Answer::failure("No folder selected"));
  EXPECT_THAT(app.messages(Level::Info), IsEmpty());
  // The harness's folder exists on disk although it was not chosen; the listing would throw
  // otherwise. It must stay empty, which shows that the refused write did not fall back to it.
  EXPECT_THAT(entries(app.folder()), IsEmpty());
}

// The chosen folder is resolved again when a command runs, before the requested path is looked at.
// That is why the message names the folder and not a missing file.
TEST_F(LocalFiles, AFolderRemovedSinceItWasChosenCannotBeResolved) {
  fs::remove_all(folder());
  EXPECT_EQ(app_.invoke("read_local_source_file", args("notes/a.md")),
            Answer::failure("Internal error: Failed to canonicalize folder: No such file or directory (os error 2)"));
}

// ---- write_local_source_file ------------------------------------------------------------

TEST_F(LocalFiles, AWriteCreatesMissingFoldersAndLogsTheByteLength) {
  // The text has four characters but five bytes, since "é" takes two in UTF-8, and the log counts
  // bytes. Neither "a" nor "a/b" exists beforehand.
  EXPECT_EQ(app_.invoke("write_local_source_file", args("a/b/c.txt", "caf\u00e9")), Answer::success("null"));
  EXPECT_EQ(read_file(folder() / "a/b/c.txt"), "caf\u00e9");
  EXPECT_THAT(app_.messages(Level::Info), ElementsAre("Writing local source file: a/b/c.txt (5 bytes)"));
}

TEST_F(LocalFiles, RefusedWritesCreateAndChangeNothing) {
  // Taken once before the loop, so anything left behind by one refused case also fails the cases
  // after it.
  const std::vector<std::string> before = entries(outside());
  struct Case {
    std::string name;
    std::string path;
    std::string want;
  };
  // Containment has to be settled before folders are created: "a/../../x.txt" would otherwise
  // leave a new "a" behind. The dangling link is refused as outside because its target /nowhere/x
  // is outside, whereas a read of the same link reports it missing. "/" has no file name to write
  // to. A temporary file left after the failed write over "notes" would break the listing
  // comparison.
  const std::vector<Case> cases = {
      {"parent folder", "../x.txt", kOutside},
      {"climbing out through a new folder", "a/../../x.txt", kOutside},
      {"absolute outside", (outside() / "x.txt").string(), kOutside},
      {"through a link to a folder outside", "outdir/new/x.txt", kOutside},
      {"over a link to a file outside", "out", kOutside},
      {"over a dangling link", "gone", kOutside},
      {"a file-system root", "/", "Internal error: Invalid file path"},
      {"NUL", std::string("x.txt\0y", 7), "Internal error: Invalid file path"},
      {"an existing folder", "notes", "Internal error: Failed to write file: Is a directory (os error 21)"},
      {"below a file", "notes/a.md/x.txt",
       "Internal error: Failed to create directories: Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app_.invoke("write_local_source_file", args(c.path, "new")), Answer::failure(c.want));
    EXPECT_EQ(entries(outside()), before);
  }
  // The listing compares names, so overwritten contents would go unnoticed without these two
  // reads. Both files are targets that a link inside the folder leads to.
  EXPECT_EQ(read_file(outside() / "outside.txt"), "outside\n");
  EXPECT_EQ(read_file(outside() / "elsewhere/secret.txt"), "secret\n");
}

// An atomic write ends in a rename, and a rename onto a link replaces the link itself. The link
// must therefore be resolved first, so that the new text lands in notes/a.md and "inside" still
// points there.
TEST_F(LocalFiles, AWriteThroughALinkInsideReplacesItsTargetAndKeepsTheLink) {
  EXPECT_EQ(app_.invoke("write_local_source_file", args("inside", "# Changed\n")), Answer::success("null"));
  EXPECT_TRUE(fs::is_symlink(folder() / "inside"));
  EXPECT_EQ(read_file(folder() / "notes/a.md"), "# Changed\n");
}

TEST_F(LocalFiles, AWriteReplacesTheFileWholeAndKeepsItsPermissions) {
  // Replacing a file by rename gives it the mode of the temporary file, so the old mode has to be
  // carried over. 0640 is chosen as a mode that a new file would not usually get.
  fs::permissions(folder() / "notes/a.md", fs::perms(0640));
  // Empty content is a valid write: it leaves a file of zero bytes rather than being refused or
  // removing the file.
  EXPECT_EQ(app_.invoke("write_local_source_file", args("notes/a.md", "")), Answer::success("null"));
  EXPECT_EQ(read_file(folder() / "notes/a.md"), "");
  EXPECT_EQ(fs::status(folder() / "notes/a.md").permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_THAT(app_.messages(Level::Info), ElementsAre("Writing local source file: notes/a.md (0 bytes)"));
  // Nothing of the temporary file stays behind.
  EXPECT_THAT(entries(folder() / "notes"), ElementsAre("a.md"));
}

// An absolute path is judged by where it leads and not refused for its form. The target does not
// exist yet, so the decision cannot rest on resolving the file itself.
TEST_F(LocalFiles, AnAbsolutePathInsideIsWritten) {
  EXPECT_EQ(app_.invoke("write_local_source_file", args((folder() / "n.md").string(), "x")), Answer::success("null"));
  EXPECT_EQ(read_file(folder() / "n.md"), "x");
}

// ---- apply_local_reverse_map ------------------------------------------------------------

nlohmann::json update(std::string_view path, std::string_view id, std::string_view now, std::string_view before) {
  // The new text comes before the original in the parameters, which is easy to swap when adding a
  // case: update("q.md", "e", "AB", "ab") turns "ab" into "AB".
  return {{"path", path}, {"elementId", id}, {"newContent", now}, {"originalContent", before}};
}

std::string updates(std::initializer_list<nlohmann::json> list) {
  // The list becomes a JSON array even when it has no elements, so updates({}) sends "updates":[]
  // rather than null.
  return nlohmann::json{{"updates", nlohmann::json(list)}}.dump();
}

// The chunk manifest's entry of one element.
nlohmann::ordered_json chunk(std::string_view file, std::uint64_t start, std::uint64_t end) {
  // Offsets count bytes from the start of the file and the end is exclusive: in "one two three"
  // the word "two" is 4 to 7. The content is left empty, and edits are still placed, since the
  // original text comes with the update.
  return {{"file", file}, {"start", start}, {"end", end}, {"content", ""}};
}

class ReverseMap : public LocalFiles {
 protected:
  void manifest(nlohmann::ordered_json chunks) {
    // The manifest is stored for the account the harness signs in with; the command fetches it
    // from the service when it runs.
    app_.service().set_chunk_manifest(
        testing::kEmail,
        nlohmann::ordered_json{{"version", 1}, {"buildId", "b1"}, {"builtAt", "t"}, {"chunks", chunks}});
  }
  std::string result(bool success, std::vector<std::string> files, std::vector<std::string> errors) {
    // Answers are compared as strings, so key order matters: the plain JSON type would sort
    // "errors" before "success". Taking vectors as parameters makes an empty {} come out as [].
    return nlohmann::ordered_json{{"success", success}, {"filesUpdated", files}, {"errors", errors}}.dump();
  }
};

TEST_F(ReverseMap, AnEmptyListStillAsksForTheManifestAndSucceeds) {
  manifest(nlohmann::ordered_json::object());
  // Forgets earlier requests, so the count of one below belongs to this call alone.
  app_.service().clear_requests();
  EXPECT_EQ(app_.invoke("apply_local_reverse_map", updates({})), Answer::success(result(true, {}, {})));
  EXPECT_THAT(app_.messages(Level::Info), ElementsAre("Applying 0 local reverse map updates"));
  EXPECT_EQ(app_.service().requests("GET", "/api/sync/chunk-manifest").size(), 1u);
}

TEST_F(ReverseMap, ManifestRangesPlaceEditsOnBytesOfMultiByteText) {
  // "é" is two bytes: the second heading starts at byte 15, not at character 14.
  write_file(folder() / "p.md", "# Caf\u00e9 one\n\n# Two\n\nend\n");
  manifest({{"h1", chunk("p.md", 0, 13)}, {"h2", chunk("p.md", 15, 20)}});
  EXPECT_EQ(app_.invoke("apply_local_reverse_map", updates({update("p.md", "h1", "# Caf\u00e9 1", "# Caf\u00e9 one"),
                                                            update("p.md", "h2", "# Deux", "# Two")})),
            Answer::success(result(true, {"p.md"}, {})));
  EXPECT_EQ(read_file(folder() / "p.md"), "# Caf\u00e9 1\n\n# Deux\n\nend\n");
  // Two edits of one file end in a single write: the file is logged once, and it is named once in
  // filesUpdated.
  EXPECT_THAT(app_.messages(Level::Info),
              ElementsAre("Applying 2 local reverse map updates", "Updated local file: p.md"));
}

TEST_F(ReverseMap, RangesThatNoLongerHoldFallBackToTheSearch) {
  struct Case {
    // The text is seven bytes long: "x" at 0, "é" at 1 and 2, a space at 3, "ab" at 4 and 5, then
    // the newline. So 0 to 2 ends in the middle of "é", 2 to 4 starts there, and 4 to 60 runs past
    // the end. For 6 to 4 an unsigned end minus start would wrap to a huge length, so the order
    // must be checked before subtracting.
    std::string name;
    nlohmann::ordered_json chunk;
  };
  // The file is "xé ab\n"; "ab" lies at bytes 4..6.
  const std::vector<Case> cases = {
      {"stale range", chunk("q.md", 0, 2)},
      {"start inside a character", chunk("q.md", 2, 4)},
      {"end before start", chunk("q.md", 6, 4)},
      {"end beyond the text", chunk("q.md", 4, 60)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case turned "ab" into "AB", so the file is put back; otherwise the next search
    // would find nothing.
    write_file(folder() / "q.md", "x\u00e9 ab\n");
    manifest({{"e", c.chunk}});
    EXPECT_EQ(app_.invoke("apply_local_reverse_map", updates({update("q.md", "e", "AB", "ab")})),
              Answer::success(result(true, {"q.md"}, {})));
    EXPECT_EQ(read_file(folder() / "q.md"), "x\u00e9 AB\n");
  }
}

// "one" stands at 4 and at 8, so the search cannot tell which is meant and leaves both. "zzz" is
// absent. These two failures make success false, but the edit that did match is still written and
// the file is still listed as updated.
TEST_F(ReverseMap, TheSearchTakesOnlyAUniqueOccurrence) {
  write_file(folder() / "s.md", "aaa one one\n");
  EXPECT_EQ(
      app_.invoke("apply_local_reverse_map", updates({update("s.md", "a", "b", "aa"), update("s.md", "o", "two", "one"),
                                                      update("s.md", "z", "y", "zzz")})),
      Answer::success(result(false, {"s.md"},
                             {"s.md: Multiple matches for element o - update skipped",
                              "s.md: Could not find original content for element z"})));
  // "aa" in "aaa" occurs once (non-overlapping), at 0.
  EXPECT_EQ(read_file(folder() / "s.md"), "ba one one\n");
}

// Ranges refer to the text before any edit. If "one" became "1" first, the text would shrink by
// two bytes and "two" would move from 4..7 to 2..5. Starting with "three" at 8..13 leaves the
// ranges in front of it untouched.
TEST_F(ReverseMap, EditsFromTheEndKeepEarlierRangesValid) {
  write_file(folder() / "m.md", "one two three\n");
  manifest({{"a", chunk("m.md", 0, 3)}, {"b", chunk("m.md", 4, 7)}, {"c", chunk("m.md", 8, 13)}});
  EXPECT_EQ(
      app_.invoke("apply_local_reverse_map", updates({update("m.md", "a", "1", "one"), update("m.md", "b", "2", "two"),
                                                      update("m.md", "c", "3", "three")})),
      Answer::success(result(true, {"m.md"}, {})));
  EXPECT_EQ(read_file(folder() / "m.md"), "1 2 3\n");
}

// A file that cannot be reached gives one error, however many updates name it: none.md has two
// updates and a single line. Empty original text is refused because it would match at any
// position. The manifest mismatch is reported and yet its update is applied through the search, so
// an entry in errors does not mean that the edit was lost.
TEST_F(ReverseMap, PerItemFailuresAreCollectedAndTheRestApplied) {
  write_file(folder() / "ok.md", "keep me\n");
  manifest({{"w", chunk("/ok.md", 0, 4)}});
  EXPECT_EQ(app_.invoke("apply_local_reverse_map",
                        updates({update("none.md", "x", "a", "b"), update("none.md", "y", "a", "b"),
                                 update("../outside.txt", "x", "a", "outside"), update("out", "x", "a", "outside"),
                                 update("ok.md", "e", "a", ""), update("ok.md", "w", "Keep", "keep")})),
            Answer::success(result(false, {"ok.md"},
                                   {"none.md: File not found: No such file or directory (os error 2)",
                                    "../outside.txt: Path traversal not allowed", "out: Path traversal not allowed",
                                    "ok.md: Original content empty for element e",
                                    "ok.md: Manifest file mismatch for element w (expected ok.md, got /ok.md)"})));
  EXPECT_EQ(read_file(folder() / "ok.md"), "Keep me\n");
  // This file does contain the searched word "outside", so its being unchanged comes from the path
  // refusal and not from a failed search.
  EXPECT_EQ(read_file(outside() / "outside.txt"), "outside\n");
}

TEST_F(ReverseMap, WithoutTheManifestEveryUpdateIsSearched) {
  write_file(folder() / "t.md", "Hello world\n");
  // The failed fetch costs a warning and nothing else: the result stays successful with an empty
  // error list, because the search can place the edit without ranges.
  app_.service().inject_fault("GET", "/api/sync/chunk-manifest", kelvo::standin::Fault::with_status(503));
  EXPECT_EQ(app_.invoke("apply_local_reverse_map", updates({update("t.md", "h", "Hello big world", "Hello world")})),
            Answer::success(result(true, {"t.md"}, {})));
  EXPECT_EQ(read_file(folder() / "t.md"), "Hello big world\n");
  ASSERT_EQ(app_.messages(Level::Warn).size(), 1u);
  EXPECT_THAT(app_.messages(Level::Warn)[0],
              ::testing::StartsWith("Failed to fetch chunk manifest for local reverse map: "));
}

// The search succeeds here, but the new text equals the old, so there is nothing to write. The
// file is then left out of filesUpdated while success stays true, and the unchanged modification
// time shows that it was not replaced by an identical copy.
TEST_F(ReverseMap, AFileLeftUnchangedIsNotWritten) {
  write_file(folder() / "u.md", "same\n");
  const auto before = fs::last_write_time(folder() / "u.md");
  EXPECT_EQ(app_.invoke("apply_local_reverse_map", updates({update("u.md", "x", "same", "same")})),
            Answer::success(result(true, {}, {})));
  EXPECT_EQ(fs::last_write_time(folder() / "u.md"), before);
}

// Arguments are parsed before the command body, so not even the "Applying" line is logged. The
// check looks for a substring because the rest of the message is the parser's own wording.
TEST_F(ReverseMap, AMalformedUpdateIsRefusedBeforeTheCommandRuns) {
  EXPECT_THAT(app_.invoke("apply_local_reverse_map", R"({"updates":[{"path":"a"}]})").text,
              ::testing::HasSubstr("missing field `elementId`"));
  EXPECT_THAT(app_.messages(Level::Info), IsEmpty());
}

// ---- containment by canonical form, letter case: all three commands -----------------------

// Beside the fixture's links: absolute links into and out of the folder, a relative link
// that leaves the folder and comes back, and a capitalised source:
//   site/abs_file -> <site>/notes/a.md, site/abs_dir -> <site>/notes,
//   site/round -> ../site/notes, site/abs_out -> <outside>/outside.txt,
//   site/abs_outdir -> <outside>/elsewhere, site/Blog/First-Post.md
class ReachedFiles : public ReverseMap {
 protected:
  // The base fixtures have already run, so these links join the existing ones. The empty manifest
  // sends the updates of these tests to the text search. The Blog folder is not made here: it
  // appears with the first reset_files().
  ReachedFiles() {
    fs::create_symlink(folder() / "notes/a.md", folder() / "abs_file");
    fs::create_symlink(folder() / "notes", folder() / "abs_dir");
    fs::create_symlink("../site/notes", folder() / "round");
    fs::create_symlink(outside() / "outside.txt", folder() / "abs_out");
    fs::create_symlink(outside() / "elsewhere", folder() / "abs_outdir");
    manifest(nlohmann::ordered_json::object());
  }

  // Puts every file a case may reach back to its first text.
  void reset_files() {
    // Each text holds "OLD" exactly once, which the search needs to accept the edit. The files
    // outside hold it too, so a command that reached them would visibly change them.
    write_file(folder() / "notes/a.md", "# Notes OLD\n");
    write_file(folder() / "Blog/First-Post.md", "# First OLD\n");
    write_file(outside() / "outside.txt", "outside OLD\n");
    write_file(outside() / "elsewhere/secret.txt", "secret OLD\n");
    write_file(outside() / "site2/a.md", "sibling OLD\n");
  }
};

TEST_F(ReachedFiles, APlaceIsInsideByItsCanonicalFormAndKeysFindCapitalisedNames) {
  ASSERT_EQ(folder().filename(), "site") << "the cases that come back in name the folder";
  struct Case {
    std::string name;
    std::string path;
    // The file the path reaches, under the folder; none: refused as leading outside.
    std::optional<std::string> reaches;
  };
  // Links and parent steps are followed first, and the resulting place decides.
  // "abs_dir/../blog/first-post.md" goes to site/notes, back up to site, then finds "Blog" and
  // "First-Post.md" without regard to letter case. "../site/notes/a.md" leaves the folder by its
  // spelling but ends inside, so it is accepted.
  const std::vector<Case> cases = {
      {"absolute link to a file inside", "abs_file", "notes/a.md"},
      {"absolute link to a folder inside", "abs_dir/a.md", "notes/a.md"},
      {"path that leaves and comes back", "../site/notes/a.md", "notes/a.md"},
      {"link that leaves and comes back", "round/a.md", "notes/a.md"},
      {"lower-cased key of capitalised names", "blog/first-post.md", "Blog/First-Post.md"},
      {"key after a link and a parent step", "abs_dir/../blog/first-post.md", "Blog/First-Post.md"},
      {"absolute link to a file outside", "abs_out", std::nullopt},
      {"absolute link to a folder outside", "abs_outdir/secret.txt", std::nullopt},
      {"path that leaves for a sibling", "../site2/a.md", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_files();
    // Taken after the reset, which creates Blog the first time. The listing includes the project
    // folder, so it also shows that a write to "blog/first-post.md" replaced the existing file
    // instead of creating a lower-case one beside it.
    const std::vector<std::string> outside_before = entries(outside());
    if (c.reaches) {
      const fs::path file = folder() / *c.reaches;
      // Read before the edits below, since the reverse map and the write change this same file in
      // turn.
      const std::string text = read_file(file);
      EXPECT_EQ(app_.invoke("read_local_source_file", args(c.path)), Answer::success(quoted(std::string_view(text))));
      // filesUpdated repeats the path as sent, for instance "round/a.md", and not the resolved
      // notes/a.md.
      EXPECT_EQ(app_.invoke("apply_local_reverse_map", updates({update(c.path, "e", "NEW", "OLD")})),
                Answer::success(result(true, {c.path}, {})));
      EXPECT_THAT(read_file(file), ::testing::HasSubstr("NEW"));
      EXPECT_EQ(app_.invoke("write_local_source_file", args(c.path, "written\n")), Answer::success("null"));
      EXPECT_EQ(read_file(file), "written\n");
    } else {
      EXPECT_EQ(app_.invoke("read_local_source_file", args(c.path)), Answer::failure(kOutside));
      // Unlike the read and the write, this command does not fail as a whole: the refusal becomes
      // an item of the error list, without the "Internal error: " prefix.
      EXPECT_EQ(app_.invoke("apply_local_reverse_map", updates({update(c.path, "e", "NEW", "OLD")})),
                Answer::success(result(false, {}, {c.path + ": Path traversal not allowed"})));
      EXPECT_EQ(app_.invoke("write_local_source_file", args(c.path, "written\n")), Answer::failure(kOutside));
    }
    // Nothing outside the folder was created or changed.
    EXPECT_EQ(entries(outside()), outside_before);
    EXPECT_EQ(read_file(outside() / "outside.txt"), "outside OLD\n");
    EXPECT_EQ(read_file(outside() / "elsewhere/secret.txt"), "secret OLD\n");
    EXPECT_EQ(read_file(outside() / "site2/a.md"), "sibling OLD\n");
  }
}

TEST_F(ReachedFiles, AKeyWritesBesideCapitalisedNamesAndTheExactNameComesFirst) {
  reset_files();
  // Now two names in Blog differ by letter case alone. The folder "blog" still has to be matched
  // loosely, but for the file the exact spelling wins over "First-Post.md".
  write_file(folder() / "Blog/first-post.md", "# lower\n");
  EXPECT_EQ(app_.invoke("read_local_source_file", args("blog/first-post.md")),
            Answer::success(quoted(std::string_view("# lower\n"))));
  EXPECT_EQ(app_.invoke("read_local_source_file", args("Blog/First-Post.md")),
            Answer::success(quoted(std::string_view("# First OLD\n"))));

  // A new file goes into the capitalised folder the key names, under the name as sent.
  EXPECT_EQ(app_.invoke("write_local_source_file", args("blog/second.md", "2\n")), Answer::success("null"));
  EXPECT_EQ(read_file(folder() / "Blog/second.md"), "2\n");
  // A second folder spelled "blog" would split the pages between two places and would take over
  // later lookups as the exact match.
  EXPECT_FALSE(fs::exists(folder() / "blog"));
}

}  // namespace
}  // namespace app_lib::commands
