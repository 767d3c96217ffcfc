// A sync engine on a real temporary project folder and a real index file, talking to the
// stand-in over loopback HTTP, for the engine's tests.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "auth/credentials.h"
#include "common/standin_session.h"
#include "common/test_support.h"
#include "indexer/indexer.h"
#include "standin/standin.h"
#include "support/clock.h"
#include "support/debug.h"
#include "support/log.h"
#include "support/testing.h"
#include "syncer/syncer.h"

namespace kelvo_client::support::log {
inline void PrintTo(const Line& line, std::ostream* os) {
  *os << level_name(line.level) << " " << line.target << ": " << line.message;
}
}  // namespace kelvo_client::support::log

namespace kelvo_client::syncer::testing {

namespace fs = std::filesystem;
using kelvo::standin::Fault;
using kelvo::standin::Json;
using kelvo::standin::StandIn;
using support::log::Level;

inline constexpr const char* kEmail = "writer@kelvo.test";

// A folder removed with everything inside when the test ends.
class ScratchDir : public test_support::TempDir {
 public:
  ScratchDir() : TempDir("kelvo-syncer") {}
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = scratch_.path() / "site";
    fs::create_directories(root_);
    db_path_ = scratch_.path() / "data" / "index.db";
    fs::create_directories(db_path_.parent_path());
    credentials_path_ = scratch_.path() / "data" / "credentials.json";
    kelvo::standin::IssuedTokens tokens = service_.create_account(kEmail, "password123");
    user_id_ = tokens.user_id;
    ASSERT_THAT(test_support::stored_session(kEmail, tokens).save(credentials_path_), support::testing::IsOk());
    engine_ = make_engine();
  }

  // A fresh engine on the same folder, index file and account; `request_limit` is the time
  // limit of each of its requests.
  std::unique_ptr<Syncer> make_engine(std::shared_ptr<const support::Clock> clock = support::system_clock(),
                                      std::chrono::milliseconds request_limit = std::chrono::seconds(30)) {
    auto api =
        api::client::ApiClient::create(service_.base_url(), credentials_path_,
                                       api::client::ApiClientOptions{.clock = nullptr, .timeout = request_limit});
    EXPECT_TRUE(api.has_value()) << api.error().full();
    auto idx = indexer::Indexer::open(db_path_, root_);
    EXPECT_TRUE(idx.has_value()) << idx.error().full();
    return std::make_unique<Syncer>(std::move(*api), std::move(*idx), root_, std::move(clock));
  }

  // A second connection to the index, as a command would open.
  indexer::Indexer open_index() {
    auto idx = indexer::Indexer::open(db_path_, root_);
    EXPECT_TRUE(idx.has_value()) << idx.error().full();
    return std::move(*idx);
  }

  void write(const fs::path& relative, std::string_view content) {
    fs::path full = root_ / relative;
    fs::create_directories(full.parent_path());
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << content;
  }

  void scan() {
    auto scanned = engine_->with_index([](indexer::Indexer& idx) { return idx.full_scan(); });
    ASSERT_TRUE(scanned.has_value()) << scanned.error().full();
  }

  std::vector<indexer::FileEntry> rows() {
    auto all = engine_->with_index([](indexer::Indexer& idx) { return idx.get_all_files(); });
    EXPECT_TRUE(all.has_value()) << all.error().full();
    return all.value_or(std::vector<indexer::FileEntry>{});
  }
  std::vector<std::string> unsynced_keys() {
    std::vector<std::string> keys;
    for (const auto& row : rows()) {
      if (!row.synced) keys.push_back(row.relative_path);
    }
    std::sort(keys.begin(), keys.end());
    return keys;
  }

  // Service path -> SHA-256 of what the service holds.
  std::map<std::string, std::string> remote_hashes() const {
    std::map<std::string, std::string> out;
    for (const auto& [path, file] : service_.files(kEmail)) out[path] = file.sha256;
    return out;
  }
  void put_remote(const std::string& path, std::string bytes) { service_.put_file(kEmail, path, std::move(bytes)); }

  std::size_t count(std::string_view method, std::string_view path) const {
    return service_.requests(method, path).size();
  }

  // Runs `hook(method, path)` on the stand-in's thread after it has answered a request and
  // before the client reads the answer: the client is then stopped at a known point.
  void on_request(test_support::HookedStandIn::Hook hook) { hooked_.on_request(std::move(hook)); }

  std::vector<std::string> logged(Level level) const { return logs_.messages(level, kLogTarget); }

  ScratchDir scratch_;
  test_support::HookedStandIn hooked_;
  StandIn& service_ = hooked_.service();
  support::log::CaptureLogs logs_;
  fs::path root_;
  fs::path db_path_;
  fs::path credentials_path_;
  std::string user_id_;
  std::unique_ptr<Syncer> engine_;
};

inline std::string sha256(std::string_view bytes) { return kelvo::standin::sha256_hex(bytes); }

}  // namespace kelvo_client::syncer::testing
