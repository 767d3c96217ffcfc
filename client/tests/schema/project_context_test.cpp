/*
 * Builds small folder trees on disk and checks the project context made from them: which names are
 * listed, which folders are walked, where a prompt comes from, and what reaches the JSON and the
 * logs. The ProjectTree fixture gives each test its own temporary folder. A test fills it with
 * write and mkdir, may prepare a ProjectStructure with instructions and ignore rules, then calls
 * build or json. A prompt file or sub-folder that cannot be read is expected to fail the whole
 * build.
 */
#include "schema/project_context.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/test_support.h"
#include "support/debug.h"
#include "support/json.h"
#include "support/log.h"
#include "support/testing.h"

namespace kelvo_client::schema {
namespace {

namespace fs = std::filesystem;
using ::kelvo_client::support::testing::HasFullMessage;
using ::kelvo_client::support::testing::IsOk;
using structure::ProjectStructure;
using support::log::CaptureLogs;
using support::log::Level;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class ProjectTree : public ::testing::Test {
 protected:
  void write(const std::string& rel, std::string_view text = "x") { test_support::write_file(root_ / rel, text); }
  void mkdir(const std::string& rel) { fs::create_directories(root_ / rel); }

  // A null doc means no instructions and no ignore rules, so prompts can then come from _page.txt
  // files only.
  Result<ProjectContext> build(const ProjectStructure* doc = nullptr) {
    return build_project_context_with_structure(root_, "user-1", doc);
  }

  // The tree as JSON; the project folder itself must build.
  std::string json(const ProjectStructure* doc = nullptr) {
    auto ctx = build(doc);
    // EXPECT is used because gtest's ASSERT macros need a function returning void; the early
    // return below keeps a failed result from being dereferenced.
    EXPECT_THAT(ctx, IsOk());
    if (!ctx) return "";
    auto text = support::json::to_string(*ctx);
    EXPECT_THAT(text, IsOk());
    return text.value_or("");
  }

  // The names of a folder in the order the operating system lists them.
  std::vector<std::string> listing_order(const fs::path& dir) {
    // Left unsorted, because the test of the cut file list needs to know which names the system
    // hands out first.
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    return names;
  }

  test_support::TempDir tmp_{"kelvo-tree"};
  // Initialized from tmp_, so it has to stay declared after it: members are set up in declaration
  // order.
  fs::path root_ = tmp_.path();
};

TEST_F(ProjectTree, EmptyFolder) {
  // Empty files and children are still written, while an unset prompt or file_count leaves its key
  // out.
  EXPECT_EQ(json(), R"({"user_id":"user-1","root":{"path":"/","files":[],"children":{}}})");
}

TEST_F(ProjectTree, FoldersFilesAndLegacyPrompts) {
  write("index.md");
  // The em space U+2003 is trimmed with the other white space, leaving "Home page". The file in
  // docs holds blanks only and so gives no prompt at all.
  write("_page.txt", "\n  Home page \u2003\n\n");
  write(".hidden.md");
  write(".git/config");
  write("docs/guide.md");
  write("docs/_page.txt", " \t\n");
  write("docs/api/ref.md");
  write("docs/api/_page.txt", "API ünïcode");
  mkdir("empty");
  EXPECT_EQ(json(), R"({"user_id":"user-1","root":{"path":"/","files":["index.md"],"prompt":"Home page","children":{)"
                    R"("docs":{"path":"/docs","files":["guide.md"],"children":{)"
                    R"("api":{"path":"/docs/api","files":["ref.md"],"prompt":"API ünïcode","children":{}}}},)"
                    R"("empty":{"path":"/empty","files":[],"children":{}}}}})");
}

TEST_F(ProjectTree, LogLines) {
  write("_page.txt", "Root");
  write("docs/_page.txt", "   ");
  write("notes/a.md");
  write("skip.tmp");
  ProjectStructure doc;
  // Only /notes has instructions in the document, so / and /docs fall back to _page.txt; the blank
  // file is still logged, as None.
  doc.set_folder_instructions("notes", "From \"doc\"");
  doc.add_ignore_pattern("*.tmp");
  CaptureLogs logs;
  ASSERT_THAT(build(&doc), IsOk());
  EXPECT_THAT(logs.messages(Level::Info, "kelvo_client::schema"),
              ElementsAre("Building project context for " + support::debug_path(root_)));
  // The order of entries on disk is not fixed, so neither is the order of these lines.
  EXPECT_THAT(
      logs.messages(Level::Debug, "kelvo_client::schema"),
      UnorderedElementsAre("Found legacy _page.txt at /: Some(\"Root\")", "Found legacy _page.txt at /docs: None",
                           "Using structure instructions for /notes: Some(\"From \\\"doc\\\"\")",
                           "Ignoring /skip.tmp (matched ignore pattern)"));
}

TEST_F(ProjectTree, FileListIsCutAfterOneHundredNames) {
  for (int i = 0; i < 100; ++i) write("hundred/f" + std::to_string(i));
  // This file, the hidden one and the sub-folder must not count: 100 plain names sit exactly at
  // the limit, and one more counted name would cut the list and set file_count.
  write("hundred/_page.txt", "p");
  write("hundred/.dot");
  mkdir("hundred/sub");
  for (int i = 0; i < 101; ++i) write("more/f" + std::to_string(i));
  CaptureLogs logs;
  auto ctx = build();
  ASSERT_THAT(ctx, IsOk());

  const Node& hundred = ctx->root.children.at("hundred");
  EXPECT_EQ(hundred.files.size(), 100u);
  EXPECT_EQ(hundred.file_count, std::nullopt);

  const Node& more = ctx->root.children.at("more");
  std::vector<std::string> first = listing_order(root_ / "more");
  // Of the 101 names the one listed last is dropped, while file_count still reports 101.
  first.resize(100);
  EXPECT_EQ(more.files, first);
  EXPECT_EQ(more.file_count, 101u);
  EXPECT_THAT(logs.messages(Level::Debug), Contains("Truncated file list at /more to 100 files (total: Some(101))"));
  auto text = support::json::to_string(more);
  ASSERT_THAT(text, IsOk());
  EXPECT_TRUE(text->ends_with(R"(,"children":{},"file_count":101})")) << *text;
}

TEST_F(ProjectTree, StructureInstructionsComeBeforePageFiles) {
  write("a/_page.txt", "legacy a");
  write("b/_page.txt", "\xff\xfe not UTF-8");  // would fail the build if it were read
  write("c/_page.txt", "legacy c");
  write("d/_page.txt", "legacy d");
  ProjectStructure doc;
  doc.set_folder_instructions("/b", "doc b");
  doc.folders["/c"].instructions = "";  // an empty text still counts as instructions
  doc.folders["/d"] = {};               // an entry without instructions does not
  auto ctx = build(&doc);
  ASSERT_THAT(ctx, IsOk());
  EXPECT_EQ(ctx->root.children.at("a").prompt, "legacy a");
  EXPECT_EQ(ctx->root.children.at("b").prompt, "doc b");
  EXPECT_EQ(ctx->root.children.at("c").prompt, "");
  EXPECT_EQ(ctx->root.children.at("d").prompt, "legacy d");
  // An empty prompt stays distinct from an unset one: its key is written with an empty text
  // instead of being left out.
  auto text = support::json::to_string(ctx->root.children.at("c"));
  ASSERT_THAT(text, IsOk());
  EXPECT_EQ(*text, R"({"path":"/c","files":[],"prompt":"","children":{}})");
}

TEST_F(ProjectTree, IgnoreRules) {
  write("_page.txt", "root prompt");
  write("docs/_page.txt", "docs prompt");
  write("docs/a.md");
  write("docs/b.draft.md");
  write("archive/_page.txt", "\xff");  // never opened: the folder is ignored
  write("archive/x.md");
  write("private.md");
  write("Keep.md");
  ProjectStructure doc;
  // A pattern has to match the whole path, so this one hides the prompt of the root only and /docs
  // keeps its own.
  doc.add_ignore_pattern("_page.txt");
  doc.add_ignore_pattern("*.draft.md");
  doc.add_ignore_pattern("archive");
  doc.set_file_ignored("private.md", true);
  doc.files["keep.md"].ignore = true;  // letter case differs from the file on disk
  EXPECT_EQ(json(&doc), R"({"user_id":"user-1","root":{"path":"/","files":["Keep.md"],"children":{)"
                        R"("docs":{"path":"/docs","files":["a.md"],"prompt":"docs prompt","children":{}}}}})");
}

TEST_F(ProjectTree, WithoutDocumentOnlyHiddenNamesAreLeftOut) {
  write("a.draft.md");
  write(".secret");
  auto ctx = build_project_context(root_, "u");
  ASSERT_THAT(ctx, IsOk());
  EXPECT_EQ(ctx->user_id, "u");
  EXPECT_THAT(ctx->root.files, ElementsAre("a.draft.md"));
}

TEST_F(ProjectTree, SymbolicLinks) {
  write("real/inner.md");
  write("target.md");
  fs::create_directory_symlink(root_ / "real", root_ / "linked");
  fs::create_symlink(root_ / "target.md", root_ / "link.md");
  fs::create_symlink(root_ / "missing", root_ / "dangling");
  fs::create_directory_symlink(root_, root_ / "real" / "loop");  // back to the project folder
  mkdir("_page.txt");
  write("_page.txt/in.md");
  auto ctx = build();
  ASSERT_THAT(ctx, IsOk());
  // A link to a file counts as a file, and a link to a folder is walked under the link's own name.
  // A link whose target is missing is left out without an error.
  EXPECT_THAT(ctx->root.files, UnorderedElementsAre("target.md", "link.md"));
  // Here _page.txt is a folder, so it gives no prompt and is walked like other folders.
  EXPECT_EQ(ctx->root.prompt, std::nullopt);
  std::vector<std::string> children;
  for (const auto& [name, node] : ctx->root.children) children.push_back(name);
  EXPECT_THAT(children, ElementsAre("_page.txt", "linked", "real"));
  EXPECT_THAT(ctx->root.children.at("linked").files, ElementsAre("inner.md"));
  EXPECT_EQ(ctx->root.children.at("linked").path, "/linked");
  // The loop link has to be dropped, since following it would lead back into the project folder
  // again and again.
  EXPECT_THAT(ctx->root.children.at("real").children, IsEmpty());
  EXPECT_THAT(ctx->root.children.at("_page.txt").files, ElementsAre("in.md"));
}

TEST_F(ProjectTree, NamesThatAreNotUtf8) {
  write("a\xff.md");
  write("b\xfe.md");
  ProjectStructure doc;
  // Rules see a name after its bad bytes have been replaced, so U+FFFD in the pattern matches the
  // 0xFE on disk.
  doc.add_ignore_pattern("b\uFFFD.md");
  auto ctx = build(&doc);
  ASSERT_THAT(ctx, IsOk());
  EXPECT_THAT(ctx->root.files, ElementsAre("a\uFFFD.md"));
}

TEST_F(ProjectTree, Errors) {
  ProjectStructure bad;
  bad.add_ignore_pattern("*.md");
  // One malformed pattern fails the build even though the project folder is still empty and there
  // is nothing to match.
  bad.add_ignore_pattern("{oops");
  EXPECT_THAT(build(&bad), HasFullMessage("error parsing glob '{oops': unclosed alternate group; missing '}'"));

  // 0xC3 opens a two-byte sequence that 0x28 cannot continue. The error has to come up unchanged
  // from two folders down.
  write("docs/deep/_page.txt", "\xc3\x28");
  EXPECT_THAT(build(), HasFullMessage("cannot read " + support::debug_path(root_ / "docs/deep/_page.txt") +
                                      ": the text is not valid UTF-8"));

  EXPECT_THAT(
      build_project_context(root_ / "nowhere", "u"),
      HasFullMessage("cannot list folder " + support::debug_path(root_ / "nowhere") + ": No such file or directory"));
  write("plain.md");
  EXPECT_THAT(build_tree(root_ / "plain.md", "/", nullptr, nullptr),
              HasFullMessage("cannot list folder " + support::debug_path(root_ / "plain.md") + ": Not a directory"));
}

TEST_F(ProjectTree, SubFolderThatCannotBeListedFailsTheBuild) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  write("locked/a.md");
  fs::permissions(root_ / "locked", fs::perms::none);
  auto ctx = build();
  // Put back before the check, so that the temporary tree can be removed whatever the result.
  fs::permissions(root_ / "locked", fs::perms::owner_all);
  EXPECT_THAT(ctx,
              HasFullMessage("cannot list folder " + support::debug_path(root_ / "locked") + ": Permission denied"));
}

TEST(ProjectContextJson, ReadsBackWhatItWrites) {
  // A file_count of 120 beside two names is accepted as it stands. The child below leaves prompt
  // and file_count unset, and their missing keys have to read back as unset.
  ProjectContext ctx{"u", Node{"/", {"a", "b"}, "p", {}, 120}};
  ctx.root.children["x"] = Node{"/x", {}, std::nullopt, {}, std::nullopt};
  auto text = support::json::to_string(ctx);
  ASSERT_THAT(text, IsOk());
  EXPECT_EQ(*text, R"({"user_id":"u","root":{"path":"/","files":["a","b"],"prompt":"p","children":{)"
                   R"("x":{"path":"/x","files":[],"children":{}}},"file_count":120}})");
  auto back = support::json::from_str<ProjectContext>(*text);
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(*back, ctx);
}

}  // namespace
}  // namespace kelvo_client::schema
