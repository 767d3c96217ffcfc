// Differential test of the forward sync: real Markdown sources (badges, HTML containers,
// tables, fences, front matter, setext headings, CRLF) are edited on disk at random (one
// edit, several in one write, at block ends, inside containers, anywhere), forwarded into
// the cached page, and that page is compared with a fresh build of the same text by the
// stand-in's builder. Every edit must either give the fresh build's page and chunks, or
// leave the page as it was and ask for a build.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/test_support.h"
#include "indexer/indexer.h"
#include "standin/builder.h"
#include "support/testing.h"
#include "syncer/content/content_sync.h"
#include "syncer/content/html.h"
#include "syncer/content/source_files.h"

namespace kelvo_client::syncer {
namespace {

namespace fs = std::filesystem;
using api::client::ChunkInfo;
using api::client::ChunkManifest;
using indexer::Indexer;
using support::testing::IsOk;
using test_support::TempDir;
using test_support::write_file;

constexpr const char* kKey = "readme.md";
constexpr const char* kPage = "readme.html";

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Built {
  std::string page;
  ChunkManifest manifest;
};

Built fresh_build(const std::string& text) {
  std::map<std::string, kelvo::standin::StoredFile> files;
  files[std::string("/") + kKey] =
      kelvo::standin::StoredFile{"", static_cast<std::int64_t>(text.size()), text, "text/markdown", 0};
  const kelvo::standin::Json root = {{"path", "/"}, {"files", kelvo::standin::Json::array({kKey})}};
  kelvo::standin::SiteBuild site = kelvo::standin::build_site(files, root, {"b1", 1, "2026-12-01T00:00:00Z", 0});
  auto manifest = ChunkManifest::from_json(site.manifest.dump());
  EXPECT_TRUE(manifest.has_value());
  return Built{site.html_pages.at(kPage).content, manifest ? *manifest : ChunkManifest{}};
}

std::string normalized(std::string_view page) { return html::serialize(html::parse_document(page).root()); }

// The first chunk element whose markup differs between two pages, as "id: got / want";
// empty when every chunk element is equal.
std::string first_chunk_difference(std::string_view got_page, std::string_view want_page, const ChunkManifest& m) {
  html::Document got = html::parse_document(got_page);
  html::Document want = html::parse_document(want_page);
  for (const auto& [id, c] : m.chunks) {
    const html::Node* g = html::find_element_by_id(got.root(), id);
    const html::Node* w = html::find_element_by_id(want.root(), id);
    const std::string gs = g ? html::serialize_start_tag(*g) + html::serialize(*g) : "(none)";
    const std::string ws = w ? html::serialize_start_tag(*w) + html::serialize(*w) : "(none)";
    if (gs != ws) return id + ":\n got: " + gs + "\nwant: " + ws;
  }
  return {};
}

std::map<std::string, ChunkInfo> chunks_of(const ChunkManifest& m) {
  std::map<std::string, ChunkInfo> out;
  for (const auto& [id, c] : m.chunks) {
    if (c.file == kKey) out.emplace(id, c);
  }
  return out;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> block_ranges(const ChunkManifest& m) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const auto& [id, c] : chunks_of(m)) out.emplace_back(c.start, c.end);
  std::sort(out.begin(), out.end());
  return out;
}

enum class EditKind { Word, TwoWords, AppendAtEnd, Anywhere };
constexpr const char* kKindNames[] = {"word", "two words", "append at block end", "anywhere"};

// Generates edits of a text from its chunk ranges, deterministically from the seed.
class Editor {
 public:
  explicit Editor(unsigned seed) : rng_(seed) {}

  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  // A position just after a space inside [start, end), if any.
  std::optional<std::size_t> after_space(const std::string& t, std::uint64_t start, std::uint64_t end) {
    std::vector<std::size_t> spaces;
    for (std::size_t i = start; i < end; ++i) {
      if (t[i] == ' ') spaces.push_back(i + 1);
    }
    if (spaces.empty()) return std::nullopt;
    return spaces[pick(spaces.size())];
  }

  std::optional<std::string> edit(EditKind kind, const std::string& t, const ChunkManifest& m, bool crlf) {
    const auto blocks = block_ranges(m);
    if (blocks.empty()) return std::nullopt;
    switch (kind) {
      case EditKind::Word: {
        const auto& b = blocks[pick(blocks.size())];
        const auto at = after_space(t, b.first, b.second);
        if (!at) return std::nullopt;
        return std::string(t).insert(*at, "edited ");
      }
      case EditKind::TwoWords: {
        if (blocks.size() < 3) return std::nullopt;
        const std::size_t first = pick(blocks.size() / 2);
        const std::size_t second = blocks.size() / 2 + 1 + pick(blocks.size() - blocks.size() / 2 - 1);
        const auto a = after_space(t, blocks[first].first, blocks[first].second);
        const auto b = after_space(t, blocks[second].first, blocks[second].second);
        if (!a || !b) return std::nullopt;
        return std::string(t).insert(*b, "later ").insert(*a, "sooner ");  // one write, two places
      }
      case EditKind::AppendAtEnd: {
        const auto& b = blocks[pick(blocks.size())];
        return std::string(t).insert(b.second, " appended");
      }
      case EditKind::Anywhere: {
        static const char* kSnippets[] = {
            "\n\n", "# ", "x", "|", "```", "\n", "<div>", "- ", "===", "\n\n<div>\n\n", "**", "> ", "    "};
        std::size_t at = pick(t.size() + 1);
        while (at < t.size() && (static_cast<unsigned char>(t[at]) & 0xC0) == 0x80) ++at;
        if (pick(3) == 0 && at < t.size()) {
          std::size_t len = 1 + pick(std::min<std::size_t>(12, t.size() - at));
          while (at + len < t.size() && (static_cast<unsigned char>(t[at + len]) & 0xC0) == 0x80) ++len;
          if (crlf && at + len < t.size() && t[at + len] == '\n' && t[at + len - 1] == '\r') ++len;
          if (crlf && at > 0 && t[at] == '\n' && t[at - 1] == '\r') --at, ++len;
          return std::string(t).erase(at, len);
        }
        if (crlf && at > 0 && t[at - 1] == '\r') --at;
        std::string snippet = kSnippets[pick(std::size(kSnippets))];
        if (crlf) {
          std::string converted;
          for (char c : snippet) converted += c == '\n' ? std::string("\r\n") : std::string(1, c);
          snippet = converted;
        }
        return std::string(t).insert(at, snippet);
      }
    }
    return std::nullopt;
  }

 private:
  std::mt19937 rng_;
};

struct Tally {
  int certain = 0;
  int uncertain = 0;
};

class ForwardDifferential : public ::testing::TestWithParam<std::string> {};

// Sources whose HTML containers hold Markdown blocks: edits of the container's own lines
// cannot be placed and must ask for a build.
bool has_open_containers(const std::string& name) { return name == "container.md"; }

TEST_P(ForwardDifferential, EveryEditGivesTheFreshBuildOrLeavesThePageAndAsksForABuild) {
  const std::string name = GetParam();
  const std::string lf = read_all(fs::path(KELVO_FORWARD_CORPUS) / name);
  ASSERT_FALSE(lf.empty());
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);

  for (const auto& [use_crlf, pristine] :
       {std::pair(false, true), std::pair(true, true), std::pair(false, false), std::pair(true, false)}) {
    // Pristine: every edit is made to the corpus text as it is; else each edit builds on
    // the text the last one left (a random walk that may open containers, merge blocks...).
    SCOPED_TRACE(std::string(use_crlf ? "CRLF" : "LF") + (pristine ? ", pristine" : ", walk"));
    TempDir dir("kelvo-forward-diff");
    const fs::path root = dir.path() / "site";
    fs::create_directories(root);
    auto opened = Indexer::open(dir.path() / "index.db", root);
    ASSERT_THAT(opened, IsOk());
    Indexer idx = std::move(*opened);
    std::mutex mutex;
    int builds = 0;
    ContentSync content(
        root, support::Guarded<Indexer>(mutex, idx),
        [&]() -> support::Result<ChunkManifest> { return support::Error("no service here"); }, [&] { ++builds; });

    const std::string original = use_crlf ? crlf : lf;
    std::string text = original;
    Built built = fresh_build(text);
    const Built original_build = built;
    // What the client holds right after a build: its page, its manifest, the source's text.
    auto after_build = [&](const std::string& t, const Built& b) {
      ASSERT_THAT(idx.set_chunk_manifest(b.manifest), IsOk());
      ASSERT_THAT(idx.set_html_cache("pages", kPage, b.page, false), IsOk());
      ASSERT_THAT(idx.set_source_cache(kKey, t, hash_content(t)), IsOk());
    };
    after_build(text, built);

    Editor editor(pristine ? 7 : 41);
    std::map<EditKind, Tally> tally;
    for (int step = 0; step < 60; ++step) {
      const auto kind = static_cast<EditKind>(step % 4);
      const std::optional<std::string> next = editor.edit(kind, text, built.manifest, use_crlf);
      if (!next || *next == text) continue;
      SCOPED_TRACE("step " + std::to_string(step) + " (" + kKindNames[step % 4] + "):\n" + *next);
      const std::string page_before = idx.get_html_cache("pages", kPage)->value().content;
      write_file(root / kKey, *next);
      const int builds_before = builds;
      const std::vector<fs::path> paths{root / kKey};
      ASSERT_THAT(content.forward_sync_content_changes(paths), IsOk());
      const Built fresh = fresh_build(*next);
      const auto page = idx.get_html_cache("pages", kPage)->value();

      if (builds == builds_before) {
        ++tally[kind].certain;
        EXPECT_EQ(first_chunk_difference(page.content, fresh.page, fresh.manifest), "") << "before:\n" << text;
        if (!HasFailure()) {
          EXPECT_EQ(normalized(page.content), normalized(fresh.page));
        }
        const auto stored = idx.get_chunk_manifest()->value();
        EXPECT_EQ(chunks_of(stored), chunks_of(fresh.manifest));
        EXPECT_EQ(page.dirty, page.content != page_before);
        if (HasFailure()) return;
        text = *next;
        built = fresh;
        if (pristine) {
          text = original;
          built = original_build;
          after_build(text, built);
        }
        continue;
      }
      // Uncertain: the page stays as the last build made it, the manifest is dropped.
      ++tally[kind].uncertain;
      EXPECT_EQ(page.content, page_before);
      EXPECT_FALSE(idx.get_chunk_manifest()->has_value());
      if (HasFailure()) return;
      // The build that was asked for brings the new page and manifest.
      text = pristine ? original : *next;
      built = pristine ? original_build : fresh;
      after_build(text, built);
    }

    for (const auto& [kind, t] : tally) {
      std::cout << name << (use_crlf ? " CRLF" : " LF") << (pristine ? " pristine " : " walk ")
                << kKindNames[static_cast<int>(kind)] << ": " << t.certain << " forwarded, " << t.uncertain
                << " left for a build\n";
    }
    // Edits that keep the blocks must be forwarded, not merely refused.
    EXPECT_GT(tally[EditKind::Word].certain, 0);
    EXPECT_GT(tally[EditKind::TwoWords].certain, 0);
    EXPECT_GT(tally[EditKind::AppendAtEnd].certain, 0);
    if (pristine && !has_open_containers(name)) {
      EXPECT_EQ(tally[EditKind::Word].uncertain, 0);
      EXPECT_EQ(tally[EditKind::TwoWords].uncertain, 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, ForwardDifferential,
                         ::testing::Values("badges.md", "container.md", "front_matter.md", "unicode.md",
                                           "html_blocks.md"),
                         [](const auto& info) {
                           std::string n = info.param;
                           std::replace(n.begin(), n.end(), '.', '_');
                           return n;
                         });

}  // namespace
}  // namespace kelvo_client::syncer
