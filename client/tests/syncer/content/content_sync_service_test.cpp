// The forward sync's first fetch of the chunk manifest through the real API client, against
// the stand-in service over loopback HTTP, with a real index and project folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/client.h"
#include "auth/credentials.h"
#include "common/standin_session.h"
#include "common/test_support.h"
#include "indexer/indexer.h"
#include "standin/standin.h"
#include "support/log.h"
#include "support/testing.h"
#include "syncer/content/content_sync.h"
#include "syncer/content/source_files.h"

namespace kelvo_client::syncer {
namespace {

namespace fs = std::filesystem;
using api::client::ApiClient;
using api::client::ChunkInfo;
using indexer::Indexer;
using kelvo::standin::Json;
using kelvo::standin::StandIn;
using support::log::CaptureLogs;
using support::log::Level;
using support::testing::IsOk;
using test_support::TempDir;
using test_support::write_file;
using ::testing::ElementsAre;

class ContentSyncServiceTest : public ::testing::Test {
 protected:
  static constexpr const char* kEmail = "ada@example.test";

  void SetUp() override {
    auto tokens = service_.create_account(kEmail, "password123");
    // The session has to be on disk before the client is created, because the client is given only
    // the service address and the path of this file.
    ASSERT_THAT(test_support::stored_session(kEmail, tokens).save(dir_.path() / "data" / "credentials.json"), IsOk());
    auto created = ApiClient::create(service_.base_url(), dir_.path() / "data" / "credentials.json");
    ASSERT_THAT(created, IsOk());
    api_.emplace(std::move(*created));

    root_ = dir_.path() / "site";
    fs::create_directories(root_);
    auto opened = Indexer::open(dir_.path() / "index.db", root_);
    ASSERT_THAT(opened, IsOk());
    idx_.emplace(std::move(*opened));
  }

  ContentSync content() {
    return ContentSync(root_, support::Guarded<Indexer>(mutex_, *idx_), [this] { return api_->get_chunk_manifest(); });
  }

  // Declared first and so destroyed last: the index and the client, which were given paths in this
  // folder, are gone before it is.
  TempDir dir_{"kelvo-content-svc"};
  StandIn service_;
  std::optional<ApiClient> api_;
  fs::path root_;
  std::mutex mutex_;
  std::optional<Indexer> idx_;
};

TEST_F(ContentSyncServiceTest, FetchesTheManifestOnceAndForwardsTheEdit) {
  service_.set_chunk_manifest(kEmail, Json::parse(R"({"version":2,"buildId":"b1","builtAt":"2026-12-01",)"
                                                  R"("chunks":{"intro":{"file":"docs/a.md","start":0,"end":11,)"
                                                  R"("content":"Hello world"}}})"));
  ASSERT_THAT(idx_->set_html_cache("pages", "/index.html", "<div id=\"intro\"><p>Hello world</p></div>", false),
              IsOk());
  // This row is the old text that the edit is compared with. Without it the sync would meet the
  // file for the first time and have no change to forward.
  ASSERT_THAT(idx_->set_source_cache("docs/a.md", "Hello world", hash_content("Hello world")), IsOk());
  write_file(root_ / "docs/a.md", "Hello big world");

  const std::vector<fs::path> paths{root_ / "docs/a.md"};
  ASSERT_THAT(content().forward_sync_content_changes(paths), IsOk());
  EXPECT_EQ(service_.requests("GET", "/api/sync/chunk-manifest").size(), 1u);
  auto stored = idx_->get_chunk_manifest();
  ASSERT_THAT(stored, IsOk());
  ASSERT_TRUE(stored->has_value());
  EXPECT_EQ((*stored)->build_id, "b1");
  // The edit inserts "big ", 4 bytes, so the chunk's end moves from 11 to 15 while its start stays
  // at 0.
  EXPECT_EQ((*stored)->chunks.at("intro"), (ChunkInfo{"docs/a.md", 0, 15, "Hello big world"}));
  auto page = idx_->get_html_cache("pages", "/index.html");
  ASSERT_THAT(page, IsOk());
  EXPECT_EQ((*page)->content, "<div id=\"intro\"><p>Hello big world</p>\n</div>");
  EXPECT_TRUE((*page)->dirty);

  // Later edits work on the stored copy; the service is not asked again.
  write_file(root_ / "docs/a.md", "Hello big wide world");
  ASSERT_THAT(content().forward_sync_content_changes(paths), IsOk());
  EXPECT_EQ(service_.requests("GET", "/api/sync/chunk-manifest").size(), 1u);
  // "wide " adds 5 bytes to the stored range 0..15. A manifest fetched again would still say
  // 0..11, the range of the first text.
  EXPECT_EQ((*idx_->get_chunk_manifest())->chunks.at("intro"), (ChunkInfo{"docs/a.md", 0, 20, "Hello big wide world"}));
}

TEST_F(ContentSyncServiceTest, MissingManifestSeedsTheSourceCache) {
  CaptureLogs logs;
  ASSERT_THAT(idx_->set_html_cache("pages", "/index.html", "<div id=\"intro\">x</div>", false), IsOk());
  // The file has capitals in its path, but its row is read back below as docs/a.md, the lower-case
  // key.
  write_file(root_ / "Docs/A.md", "Hello");

  const std::vector<fs::path> paths{root_ / "Docs/A.md"};
  ASSERT_THAT(content().forward_sync_content_changes(paths), IsOk());
  EXPECT_THAT(logs.messages(Level::Warn, "kelvo_client::syncer"),
              ElementsAre("Chunk manifest unavailable: Request failed: 404 Not Found - "
                          "{\"success\":false,\"data\":null,\"error\":\"No chunk manifest\"}"));
  auto row = idx_->get_source_cache("docs/a.md");
  ASSERT_THAT(row, IsOk());
  ASSERT_TRUE(row->has_value());
  EXPECT_EQ((*row)->content, "Hello");
  // A failed fetch stores no manifest, and the sync still returns success.
  EXPECT_EQ(*idx_->get_chunk_manifest(), std::nullopt);
  EXPECT_FALSE((*idx_->get_html_cache("pages", "/index.html"))->dirty);
}

}  // namespace
}  // namespace kelvo_client::syncer
