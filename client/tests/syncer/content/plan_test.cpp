// Placing one edit of a Markdown source on its chunks (plan_source_edit), and applying the
// result to a page (patch_chunks): tables of the cases the forward sync must get right or
// refuse.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "syncer/content/markdown.h"
#include "syncer/content/patch.h"
#include "syncer/content/plan.h"

namespace kelvo_client::syncer {
namespace {

using api::client::ChunkInfo;
using api::client::ChunkManifest;

// The manifest a build of `text` gives, chunk ids "c0", "c1", ... in text order.
ChunkManifest built_manifest(const std::string& text) {
  ChunkManifest m{1, "b", "t", {}};
  // The cuts decide the ids used in the tables: "# T\n\nHello world\n\nEnd\n" gives three blocks,
  // so c0 is the heading, c1 the paragraph and c2 the last line.
  const std::vector<BlockRange> blocks = markdown_blocks(text);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    // Ranges are byte offsets with an exclusive end, and the content is the Markdown slice itself,
    // not its HTML.
    m.chunks["c" + std::to_string(i)] = ChunkInfo{"a.md", blocks[i].start, blocks[i].end,
                                                  text.substr(blocks[i].start, blocks[i].end - blocks[i].start)};
  }
  return m;
}

// One edit and the plan expected for it. A chunk listed in neither vector must get no patch at
// all, as c0 in word_in_one_block, which lies before the edit and keeps both its text and its
// range.
struct PlanCase {
  const char* name;
  std::string old_text;
  std::string new_text;
  // When false, the plan must refuse the edit; the two lists below are then not read and stay
  // empty.
  bool certain;
  std::vector<std::string> rerendered;  // ids whose content is replaced
  std::vector<std::string> moved_only;  // ids that only get a new range
};

class PlanSourceEdit : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanSourceEdit, PlacesTheEditOrRefusesIt) {
  const PlanCase& c = GetParam();
  const ChunkManifest m = built_manifest(c.old_text);
  const EditPlan plan = plan_source_edit(m, "a.md", c.old_text, c.new_text);
  // Stops here on a mismatch, because the patches say nothing useful once the verdict is wrong.
  // The plan's reason is printed to show why it refused.
  ASSERT_EQ(plan.certain, c.certain) << plan.reason;
  if (!c.certain) return;
  std::vector<std::string> rerendered;
  std::vector<std::string> moved_only;
  // The presence of a fragment decides, not its length: an empty fragment still replaces the
  // content. The vectors are compared by position, so a row must list its ids in the order
  // plan.patches yields them.
  for (const auto& [id, p] : plan.patches) (p.fragment ? rerendered : moved_only).push_back(id);
  EXPECT_EQ(rerendered, c.rerendered);
  EXPECT_EQ(moved_only, c.moved_only);
  // Every planned chunk is what a build of the new text gives.
  const ChunkManifest fresh = built_manifest(c.new_text);
  // Both sides number blocks from c0, so equal ids mean the same block only while the edit keeps
  // the number of blocks. An id with no block in the new text makes `at` throw.
  for (const auto& [id, chunk] : plan.chunks) EXPECT_EQ(chunk, fresh.chunks.at(id)) << id;
}

// In word_in_one_block, "big " adds 4 bytes, so c2 moves by 4 without a new rendering. In
// multibyte_edit_moves_later_blocks, " und €" adds 8 bytes but 6 UTF-16 units. Refused rows change
// the number of blocks (two merged into one, one split into two), or touch a container opener or
// metadata. In the fence row the closing line has only two backticks, so the code block runs to
// the end and takes in the tail.
INSTANTIATE_TEST_SUITE_P(
    Table, PlanSourceEdit,
    ::testing::Values(
        PlanCase{"word_in_one_block",
                 "# T\n\nHello world\n\nEnd\n",
                 "# T\n\nHello big world\n\nEnd\n",
                 true,
                 {"c1"},
                 {"c2"}},
        PlanCase{"two_distant_edits",
                 "# T\n\none\n\ntwo\n\nthree\n",
                 "# Title\n\none\n\ntwo\n\nthree!\n",
                 true,
                 {"c0", "c3"},
                 {"c1", "c2"}},
        PlanCase{"append_at_block_end_grows_it",
                 "# New Title\n\nText\n",
                 "# New Title appended\n\nText\n",
                 true,
                 {"c0"},
                 {"c1"}},
        PlanCase{"blank_line_added_between_blocks", "a\n\nb\n", "a\n\n\nb\n", true, {}, {"c1"}},
        PlanCase{"crlf_edit", "# T\r\n\r\nHello\r\n", "# T\r\n\r\nHello you\r\n", true, {"c1"}, {}},
        PlanCase{"multibyte_edit_moves_later_blocks",
                 "# Grüße\n\nÜber uns.\n\nEnde\n",
                 "# Grüße\n\nÜber uns und €.\n\nEnde\n",
                 true,
                 {"c1"},
                 {"c2"}},
        PlanCase{"inner_block_of_a_container",
                 "<div>\n\n<p>Tag</p>\n\n</div>\n",
                 "<div>\n\n<p>New tag</p>\n\n</div>\n",
                 true,
                 {"c1"},
                 {"c2"}},
        PlanCase{"container_opener_edited",
                 "<div>\n\n<p>Tag</p>\n\n</div>\n",
                 "<div align=\"center\">\n\n<p>Tag</p>\n\n</div>\n",
                 false,
                 {},
                 {}},
        PlanCase{"blocks_merged", "a\n\nb\n", "a\nb\n", false, {}, {}},
        PlanCase{"block_split", "a b\n", "a\n\nb\n", false, {}, {}},
        PlanCase{"fence_left_open_swallows_the_rest", "```\nx\n```\n\ntail\n", "```\nx\n``\n\ntail\n", false, {}, {}},
        PlanCase{"metadata_edited", "---\ntitle: A\n---\n\nText\n", "---\ntitle: B\n---\n\nText\n", false, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Matching ranges are not enough: the stored content must also equal the old text at those ranges,
// or the plan has to refuse.
TEST(PlanSourceEdit, ManifestOfOtherTextIsUncertain) {
  ChunkManifest m = built_manifest("Hello\n\nWorld\n");
  m.chunks["c1"].content = "Wurld";  // built from other text with the same cuts
  EXPECT_FALSE(plan_source_edit(m, "a.md", "Hello\n\nWorld\n", "Hello\n\nWorld!\n").certain);
  // The working manifest of the issue: ranges that overlap and do not cover the blocks.
  ChunkManifest broken{
      1, "b", "t", {{"x", {"a.md", 13, 102, "?"}}, {"y", {"a.md", 102, 102, ""}}, {"z", {"a.md", 102, 115, "?"}}}};
  // The old text is a single paragraph from 0 to 120, and none of the three ranges equals that.
  EXPECT_FALSE(plan_source_edit(broken, "a.md", std::string(120, 'a'), std::string(121, 'a')).certain);
}

// Nothing in the manifest comes from b.md, so there is no chunk to update. That is a certain
// answer with no work, not a refusal, even though the text changed.
TEST(PlanSourceEdit, SourceWithoutChunksIsCertainAndEmpty) {
  const EditPlan plan = plan_source_edit(built_manifest("x\n"), "b.md", "one", "two");
  EXPECT_TRUE(plan.certain);
  EXPECT_TRUE(plan.patches.empty());
}

TEST(PlanSourceEdit, PageRangesCountUtf16Units) {
  // "🌍" is 4 bytes and 2 UTF-16 units; the second block starts after "# 🌍\n\n".
  const std::string old_text = "# \xF0\x9F\x8C\x8D\n\nx\n";
  const EditPlan plan = plan_source_edit(built_manifest(old_text), "a.md", old_text, "# \xF0\x9F\x8C\x8D!\n\nx\n");
  ASSERT_TRUE(plan.certain);
  const ChunkPatch& moved = plan.patches.at("c1");
  // Patches count UTF-16 units: "# " is 2, the emoji 2 and the newlines 2, which makes 6. The
  // added "!" makes it 7.
  EXPECT_EQ(moved.old_start, 6u);
  EXPECT_EQ(moved.new_start, 7u);
  // The planned manifest stays in bytes: 2 + 4 + 1 + 2 = 9. Mixing the two units would misplace
  // every block after a non-ASCII character.
  EXPECT_EQ(plan.chunks.at("c1").start, 9u);
}

// ---- patch_chunks ----

const std::set<std::string> kIds{"c0", "c1", "c2"};

// Builds a chunk's element as it stands on a page. The expected pages use it too, so attribute
// order and spacing must survive patching.
std::string wrap(std::string_view id, int start, int end, std::string_view inner) {
  return "<div id=\"" + std::string(id) + "\" data-source-file=\"a.md\" data-source-start=\"" + std::to_string(start) +
         "\" data-source-end=\"" + std::to_string(end) + "\">" + std::string(inner) + "</div>";
}

TEST(PatchChunks, ReplacesContentAndRangesAndKeepsEveryOtherByte) {
  const std::string page = "<html><head></head><body>" + wrap("c0", 0, 3, "<h1>T</h1>") + "\n" +
                           wrap("c1", 5, 10, "<p>Hello</p>") + "</body></html>";
  ChunkPatches patches;
  // After the fragment come the old start and end, which must match the page, then the new pair.
  // "# T" ends at 3 and "# Title" at 7, so the next block moves from 5 to 9.
  patches["c0"] = ChunkPatch{"<h1>Title</h1>\n", 0, 3, 0, 7};
  patches["c1"] = ChunkPatch{std::nullopt, 5, 10, 9, 14};
  // c2 is a known id but is not on this page; with no patch for it, that does not stop the others.
  const PagePatch out = patch_chunks(page, patches, kIds);
  ASSERT_EQ(out.kind, PagePatchKind::Patched) << out.reason;
  EXPECT_EQ(out.text, "<html><head></head><body>" + wrap("c0", 0, 7, "<h1>Title</h1>\n") + "\n" +
                          wrap("c1", 9, 14, "<p>Hello</p>") + "</body></html>");
}

struct UncertainPageCase {
  const char* name;
  std::string body;
  ChunkPatch patch;  // for c0
};

class PatchChunksUncertain : public ::testing::TestWithParam<UncertainPageCase> {};

TEST_P(PatchChunksUncertain, LeavesThePageAlone) {
  const UncertainPageCase& c = GetParam();
  ChunkPatches patches;
  patches["c0"] = c.patch;
  const PagePatch out = patch_chunks("<html><body>" + c.body + "</body></html>", patches, kIds);
  EXPECT_EQ(out.kind, PagePatchKind::Uncertain);
  // A refused page comes back without text, so a caller must look at the kind before using it.
  EXPECT_TRUE(out.text.empty());
}

// The last two rows differ from the page in one number each: an end of 4 against 5, and a start of
// 2 against 0. The second shows that the old range is checked even when no content is replaced.
INSTANTIATE_TEST_SUITE_P(Table, PatchChunksUncertain,
                         ::testing::Values(
                             // A container opener's element holds the next chunks: replacing it would delete them.
                             UncertainPageCase{"holds_another_chunk",
                                               "<div id=\"c0\"><div align=\"center\"></div>" +
                                                   wrap("c1", 22, 30, "<p>Tagline</p>") + "</div>",
                                               ChunkPatch{"<div align=\"left\">\n", 0, 20, 0, 18}},
                             UncertainPageCase{"other_range_on_the_page", wrap("c0", 0, 4, "<p>old</p>"),
                                               ChunkPatch{"<p>x</p>", 0, 5, 0, 6}},
                             UncertainPageCase{"range_only_but_other_range", wrap("c0", 2, 4, "<p>old</p>"),
                                               ChunkPatch{std::nullopt, 0, 4, 1, 5}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A fragment goes inside its chunk's element, where an unclosed tag would take in what follows and
// a stray closing div would end the element early. Void elements such as img need no closing tag,
// and a finished comment counts as balanced.
TEST(FragmentIsBalanced, OpenOrStrayMarkupIsNot) {
  EXPECT_TRUE(fragment_is_balanced("<h1>T</h1>\n<p>x <em>y</em></p>\n"));
  EXPECT_TRUE(fragment_is_balanced("<img src=\"a.png\">\n"));
  EXPECT_TRUE(fragment_is_balanced(""));
  EXPECT_TRUE(fragment_is_balanced("<!-- a comment block -->\n"));
  EXPECT_TRUE(fragment_is_balanced("<table>\n  <tr><td>raw</td><td>table</td></tr>\n</table>\n"));
  EXPECT_TRUE(fragment_is_balanced("<p align=\"center\">\n  <img src=\"banner.png\" alt=\"Banner\">\n</p>\n"));
  EXPECT_FALSE(fragment_is_balanced("<div align=\"center\">\n"));
  EXPECT_FALSE(fragment_is_balanced("</div>\n"));
  EXPECT_FALSE(fragment_is_balanced("</details> text\n"));
  EXPECT_FALSE(fragment_is_balanced("<p>a</p></p>\n"));
  // The inner summary is closed, but details is still open at the end.
  EXPECT_FALSE(fragment_is_balanced("<details>\n<summary>More</summary>\n"));
  EXPECT_FALSE(fragment_is_balanced("<!-- open comment\n"));
}

}  // namespace
}  // namespace kelvo_client::syncer
