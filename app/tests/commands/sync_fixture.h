// sync_fixture.h - a signed-in user with a project folder on the stand-in, for the tests of
// watch runs and manual syncs, and the waits those tests need.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/app_harness.h"
#include "common/test_support.h"
#include "indexer/indexer.h"
#include "support/clock.h"

namespace app_lib::testing {

using kelvo_client::test_support::wait_until;

// A fake clock set to the real time, so stored times stay plausible.
inline std::shared_ptr<kelvo_client::support::FakeClock> fake_clock_now() {
  return std::make_shared<kelvo_client::support::FakeClock>(kelvo_client::support::SystemClock().unix_seconds());
}

// Built in a function of its own: as a braced temporary in a fixture's initializer list,
// g++ 12 at -O2 takes its clock for maybe uninitialized once several such fixtures share
// one compilation unit.
inline HarnessOptions timed(core::SyncTiming timing) {
  HarnessOptions options{.signed_in = true, .with_folder = true};
  options.timing = std::move(timing);
  return options;
}

class SyncFixture : public ::testing::Test {
 protected:
  explicit SyncFixture(HarnessOptions options = {.signed_in = true, .with_folder = true}) : app_(options) {}
  // The same user and folder, with the pauses and clock of `timing` for watch runs and syncs.
  explicit SyncFixture(core::SyncTiming timing) : app_(timed(std::move(timing))) {}

  // Every run is stopped, and every loop has let go of the state, before the harness goes.
  ~SyncFixture() override {
    (void)app_.invoke("stop_watch");
    EXPECT_TRUE(wait_until([&] { return app_.state_handle().use_count() <= 2; })) << "a watch run's loops did not end";
  }

  fs::path file(std::string_view relative) const { return app_.folder() / relative; }
  void write(std::string_view relative, std::string_view text) const {
    kelvo_client::test_support::write_file(file(relative), text);
  }

  // How often `message` was logged at `level` by the commands.
  std::size_t count(Level level, std::string_view message) const {
    const std::vector<std::string> lines = app_.messages(level);
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), message));
  }
  bool wait_for_line(Level level, std::string_view message, std::size_t times = 1,
                     std::chrono::milliseconds limit = 30s) const {
    return wait_until([&] { return count(level, message) >= times; }, limit);
  }

  // Service paths the account holds.
  std::vector<std::string> remote_paths() {
    std::vector<std::string> paths;
    for (const auto& [path, stored] : app_.service().files(kEmail)) paths.push_back(path);
    return paths;
  }
  bool remote_has(const std::string& path) { return app_.service().files(kEmail).contains(path); }

  // The upload PUTs the stand-in received.
  std::size_t uploads() const {
    const auto journal = app_.service().requests();
    return static_cast<std::size_t>(std::count_if(journal.begin(), journal.end(), [](const auto& r) {
      return r.method == "PUT" && r.path.starts_with("/upload/");
    }));
  }

  // Rows of the index file, read through a connection of the test's own.
  std::int64_t indexed_files() const {
    auto index = kelvo_client::indexer::Indexer::open(app_.index_file(), app_.folder());
    if (!index) return -1;
    return index->file_count().value_or(-1);
  }

  mutable AppHarness app_;
};

}  // namespace app_lib::testing
