// e2e_fixture.h - a user's project folder (a real temporary folder), the index file, the
// stand-in service over loopback HTTP and a signed-in account, for the end-to-end tests.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/client.h"
#include "auth/credentials.h"
#include "common/standin_session.h"
#include "common/test_support.h"
#include "indexer/indexer.h"
#include "path_utils/path_utils.h"
#include "standin/standin.h"
#include "support/clock.h"
#include "support/log.h"
#include "support/testing.h"
#include "syncer/syncer.h"

namespace kelvo_client::e2e::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelvo::standin::Fault;
using kelvo::standin::StandIn;

inline constexpr const char* kEmail = "author@kelvo.test";
inline constexpr const char* kPassword = "password123";

using test_support::wait_until;

inline std::string sha256(std::string_view bytes) { return kelvo::standin::sha256_hex(bytes); }

// A folder removed with everything inside when the test ends.
class ScratchDir : public test_support::TempDir {
 public:
  ScratchDir() : TempDir("kelvo-e2e") {}
};

using test_support::read_file;
using test_support::write_file;

// What the service should hold for `root`: service path ("/" and the lower-cased key) -> SHA-256 of every
// regular file with no hidden component.
inline std::map<std::string, std::string> expected_remote(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().starts_with(".")) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    const std::string rel = it->path().lexically_relative(root).generic_string();
    out[path_utils::normalize_api_path(rel)] = sha256(read_file(it->path()));
  }
  return out;
}

class SiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = scratch_.path() / "site";
    fs::create_directories(root_);
    db_path_ = scratch_.path() / "data" / "index.db";
    fs::create_directories(db_path_.parent_path());
    credentials_path_ = scratch_.path() / "data" / "credentials.json";
    const kelvo::standin::IssuedTokens tokens = service_.create_account(kEmail, kPassword);
    ASSERT_THAT(test_support::stored_session(kEmail, tokens).save(credentials_path_), support::testing::IsOk());
  }

  void TearDown() override { on_request(nullptr); }

  // An engine on the folder, the index file and the account; its build debounce runs on
  // clock_. `timeout` limits every API exchange.
  std::shared_ptr<syncer::Syncer> make_engine(std::chrono::milliseconds timeout = 30s) {
    api::client::ApiClientOptions options;
    options.timeout = timeout;
    auto api = api::client::ApiClient::create(service_.base_url(), credentials_path_, options);
    EXPECT_TRUE(api.has_value()) << api.error().full();
    auto idx = indexer::Indexer::open(db_path_, root_);
    EXPECT_TRUE(idx.has_value()) << idx.error().full();
    if (!api || !idx) return nullptr;
    return std::make_shared<syncer::Syncer>(std::move(*api), std::move(*idx), root_, clock_);
  }

  void write(const fs::path& relative, std::string_view content) { write_file(root_ / relative, content); }

  std::map<std::string, std::string> remote_hashes() const {
    std::map<std::string, std::string> out;
    for (const auto& [path, file] : service_.files(kEmail)) out[path] = file.sha256;
    return out;
  }

  static std::vector<indexer::FileEntry> rows(syncer::Syncer& engine) {
    auto all = engine.with_index([](indexer::Indexer& idx) { return idx.get_all_files(); });
    EXPECT_TRUE(all.has_value()) << all.error().full();
    return all.value_or(std::vector<indexer::FileEntry>{});
  }
  static std::vector<std::string> unsynced_keys(syncer::Syncer& engine) {
    std::vector<std::string> keys;
    for (const auto& row : rows(engine)) {
      if (!row.synced) keys.push_back(row.relative_path);
    }
    return keys;
  }
  // Rows marked synced whose hash the service does not hold under that path.
  std::vector<std::string> synced_but_not_taken(const std::vector<indexer::FileEntry>& all) const {
    const auto remote = remote_hashes();
    std::vector<std::string> out;
    for (const auto& row : all) {
      if (!row.synced) continue;
      auto found = remote.find(path_utils::normalize_api_path(row.relative_path));
      if (found == remote.end() || found->second != row.sha256_hash) out.push_back(row.relative_path);
    }
    return out;
  }

  // The service holds exactly the folder's files, the index has a row for each, all synced.
  bool converged(syncer::Syncer& engine) const {
    const auto want = expected_remote(root_);
    if (remote_hashes() != want) return false;
    const auto all = rows(engine);
    if (all.size() != want.size()) return false;
    for (const auto& row : all) {
      if (!row.synced) return false;
    }
    return true;
  }

  // Runs `hook(method, path)` on the stand-in's thread after it answered a request.
  void on_request(test_support::HookedStandIn::Hook hook) { hooked_.on_request(std::move(hook)); }

  std::size_t count(std::string_view method, std::string_view path) const {
    return service_.requests(method, path).size();
  }

  ScratchDir scratch_;
  test_support::HookedStandIn hooked_;
  StandIn& service_ = hooked_.service();
  support::log::CaptureLogs logs_;
  std::shared_ptr<support::FakeClock> clock_ = std::make_shared<support::FakeClock>();
  fs::path root_;
  fs::path db_path_;
  fs::path credentials_path_;
};

}  // namespace kelvo_client::e2e::testing
