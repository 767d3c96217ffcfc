// The stand-in's builder against the client library's forward sync: a source edit carried
// into the cached pages by the client and the same edit rebuilt by the stand-in give the
// same pages and the same chunk manifest. The two share no code; each side is the real one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "api/client.h"
#include "common/standin_session.h"
#include "common/test_support.h"
#include "indexer/indexer.h"
#include "schema/project_context.h"
#include "site_fixture.h"
#include "standin/standin.h"
#include "syncer/content/html.h"
#include "syncer/syncer.h"

namespace kelvo::standin::testing {
namespace {

namespace fs = std::filesystem;
using kelvo_client::api::client::ApiClient;
using kelvo_client::indexer::HtmlCacheEntry;
using kelvo_client::indexer::Indexer;
using kelvo_client::syncer::Syncer;

constexpr const char* kEmail = "ada@example.test";

// A page as the client's HTML layer writes it, without the range attributes, which the
// forward sync leaves as the build wrote them.
std::string comparable_page(const std::string& html) {
  namespace html_layer = kelvo_client::syncer::html;
  html_layer::Document document = html_layer::parse_document(html);
  std::string serialized = html_layer::serialize(document.root());
  return std::regex_replace(serialized, std::regex(R"re( data-source-start="\d+" data-source-end="\d+")re"), "");
}

void replace_in_file(const fs::path& path, const std::string& from, const std::string& to) {
  std::string text = read_bytes(path);
  auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class StandinClientAgreement : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "site";
    fs::copy(fixture_site(), root_, fs::copy_options::recursive);
    IssuedTokens tokens = service_.create_account(kEmail, "password123");
    user_id_ = tokens.user_id;
    fs::path credentials = dir_.path() / "credentials.json";
    ASSERT_TRUE(kelvo_client::test_support::stored_session(kEmail, tokens).save(credentials));
    auto api = ApiClient::create(service_.base_url(), credentials);
    ASSERT_TRUE(api) << api.error().full();
    auto index = Indexer::open(dir_.path() / "index.db", root_);
    ASSERT_TRUE(index) << index.error().full();
    engine_ = std::make_unique<Syncer>(*api, std::move(*index), root_);
    api_.emplace(std::move(*api));
  }

  void build() {
    auto context = kelvo_client::schema::build_project_context(root_, user_id_);
    ASSERT_TRUE(context) << context.error().full();
    auto job = api_->trigger_vornel(*context);
    ASSERT_TRUE(job) << job.error().full();
  }

  // Every page of the build read through the client and kept in its page cache, clean.
  void cache_pages() {
    for (const auto& [path, _] : service_.site_pages(kEmail)) {
      auto html = api_->get_site_page(path);
      ASSERT_TRUE(html) << html.error().full();
      ASSERT_TRUE(
          engine_->with_index([&](Indexer& index) { return index.set_html_cache("site", path, *html, false); }));
    }
    auto listed = api_->get_html_pages();
    ASSERT_TRUE(listed) << listed.error().full();
    for (const auto& entry : *listed) {
      auto html = api_->get_html_page(entry.path);
      ASSERT_TRUE(html) << html.error().full();
      ASSERT_TRUE(
          engine_->with_index([&](Indexer& index) { return index.set_html_cache("pages", entry.path, *html, false); }));
    }
  }

  std::vector<HtmlCacheEntry> dirty_pages(std::string_view ns) {
    auto pages = engine_->with_index([&](Indexer& index) { return index.list_html_cache_entries(ns); });
    EXPECT_TRUE(pages) << pages.error().full();
    std::vector<HtmlCacheEntry> dirty;
    for (auto& page : pages.value_or(std::vector<HtmlCacheEntry>{})) {
      if (page.dirty) dirty.push_back(std::move(page));
    }
    return dirty;
  }

  kelvo_client::test_support::TempDir dir_{"kelvo-standin-agree"};
  StandIn service_;
  std::optional<ApiClient> api_;
  std::unique_ptr<Syncer> engine_;
  fs::path root_;
  std::string user_id_;
};

TEST_F(StandinClientAgreement, ForwardSyncAndRebuildGiveTheSamePages) {
  ASSERT_TRUE(engine_->full_scan());
  auto uploaded = engine_->sync_all();
  ASSERT_TRUE(uploaded) << uploaded.error().full();
  build();
  cache_pages();

  // Edits inside one block each, in the text before and after other blocks, across
  // multi-byte characters.
  replace_in_file(root_ / "docs/intro.md", "Köln", "Köln am Rhein, ä");
  replace_in_file(root_ / "docs/guide.md", "Step one.", "Step *one*, done.");
  replace_in_file(root_ / "index.md", "This site is built", "Dieser Ort ist gebaut");
  const std::vector<fs::path> changed{root_ / "docs/intro.md", root_ / "docs/guide.md", root_ / "index.md"};
  ASSERT_TRUE(engine_->forward_sync_content_changes(changed));
  auto forwarded_manifest = engine_->with_index([](Indexer& index) { return index.get_chunk_manifest(); });
  ASSERT_TRUE(forwarded_manifest && forwarded_manifest->has_value());
  std::vector<HtmlCacheEntry> forwarded_site = dirty_pages("site");
  std::vector<HtmlCacheEntry> forwarded_pages = dirty_pages("pages");

  // The service gets the edited sources and builds again.
  for (const fs::path& path : changed) ASSERT_TRUE(engine_->index_file(path));
  ASSERT_TRUE(engine_->sync_all());
  build();

  std::vector<std::string> site_paths;
  for (const auto& page : forwarded_site) {
    site_paths.push_back(page.path);
    EXPECT_EQ(comparable_page(page.content), comparable_page(service_.site_pages(kEmail).at(page.path).content))
        << page.path;
  }
  std::vector<std::string> html_paths;
  for (const auto& page : forwarded_pages) {
    html_paths.push_back(page.path);
    EXPECT_EQ(comparable_page(page.content), comparable_page(service_.html_pages(kEmail).at(page.path).content))
        << page.path;
  }
  EXPECT_THAT(site_paths, ::testing::ElementsAre("index.html"));
  EXPECT_THAT(html_paths, ::testing::ElementsAre("docs/guide.html", "docs/intro.html", "index.html"));

  // The ranges the client moved are the ranges the rebuild measured.
  Json rebuilt;
  ASSERT_TRUE(service_.chunk_manifest(kEmail));
  rebuilt = (*service_.chunk_manifest(kEmail))["chunks"];
  ASSERT_EQ((*forwarded_manifest)->chunks.size(), rebuilt.size());
  for (const auto& [id, chunk] : (*forwarded_manifest)->chunks) {
    SCOPED_TRACE(id);
    EXPECT_EQ(chunk.file, rebuilt[id]["file"]);
    EXPECT_EQ(chunk.start, rebuilt[id]["start"]);
    EXPECT_EQ(chunk.end, rebuilt[id]["end"]);
    EXPECT_EQ(chunk.content, rebuilt[id]["content"]);
  }
}

}  // namespace
}  // namespace kelvo::standin::testing
