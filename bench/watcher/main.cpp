// watcher_bench - how fast the folder watcher reports changes, run by hand:
//
//   cmake -S . -B build-bench -G Ninja -DKELVO_BENCH=ON && ninja -C build-bench watcher_bench
//   build-bench/bench/watcher/watcher_bench [files=10000]
//
// 1. Latency from a file write to the batch that reports it, against the debounce period
//    as the baseline (the ratio should be just over 1).
// 2. A copy of a tree of files into the watched folder: every file must be reported
//    exactly once; the time until the last one is reported is set against the same copy
//    into a folder nobody watches.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "support/log.h"
#include "watcher/watcher.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelvo_client::watcher::FileWatcher;
using kelvo_client::watcher::WATCH_DEBOUNCE;
using kelvo_client::watcher::WatchEvent;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

struct TempDir {
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kelvo-watcher-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

int latency(const fs::path& base) {
  const fs::path root = base / "latency";
  fs::create_directories(root);
  auto w = FileWatcher::create(root);
  if (!w) {
    fmt::print("cannot watch: {}\n", w.error().full());
    return 1;
  }
  constexpr int kRounds = 10;
  std::vector<double> samples;
  for (int i = 0; i < kRounds; ++i) {
    const fs::path p = root / fmt::format("note-{}.md", i);
    const auto t0 = Clock::now();
    write_file(p, "hello\n");
    bool found = false;
    while (!found) {
      auto batch = w->recv_for(10s);
      if (!batch) break;
      found = std::ranges::any_of(*batch, [&](const WatchEvent& e) { return e.path == p; });
    }
    if (!found) {
      fmt::print("latency: no batch for {} within 10 s\n", p.string());
      return 1;
    }
    samples.push_back(ms(Clock::now() - t0));
  }
  std::ranges::sort(samples);
  const double median = samples[samples.size() / 2];
  const double baseline = ms(WATCH_DEBOUNCE);
  fmt::print("latency write -> batch over {} writes: min {:.1f} ms, median {:.1f} ms, max {:.1f} ms\n", kRounds,
             samples.front(), median, samples.back());
  fmt::print("  baseline (debounce period) {:.0f} ms, ratio median/baseline {:.3f}\n", baseline, median / baseline);
  return 0;
}

int copy_tree(const fs::path& base, int files) {
  const fs::path source = base / "source";
  const int per_dir = 100;
  const int dirs = (files + per_dir - 1) / per_dir;
  std::vector<fs::path> rels;
  for (int d = 0; d < dirs; ++d) {
    fs::create_directories(source / fmt::format("dir{:03}", d));
    for (int f = 0; f < per_dir && static_cast<int>(rels.size()) < files; ++f) {
      fs::path rel = fs::path(fmt::format("dir{:03}", d)) / fmt::format("file{:03}.md", f);
      write_file(source / rel, std::string(1024, 'x'));
      rels.push_back(std::move(rel));
    }
  }
  // Baseline: the same copy where nothing watches.
  fs::create_directories(base / "unwatched");
  const auto b0 = Clock::now();
  fs::copy(source, base / "unwatched" / "tree", fs::copy_options::recursive);
  const double baseline = ms(Clock::now() - b0);

  const fs::path root = base / "watched";
  fs::create_directories(root);
  kelvo_client::support::log::CaptureLogs logs;
  auto w = FileWatcher::create(root);
  if (!w) {
    fmt::print("cannot watch: {}\n", w.error().full());
    return 1;
  }
  const auto t0 = Clock::now();
  fs::copy(source, root / "tree", fs::copy_options::recursive);
  const double copy_ms = ms(Clock::now() - t0);

  std::unordered_map<std::string, int> counts;
  for (const fs::path& rel : rels) counts.emplace((root / "tree" / rel).string(), 0);
  std::size_t seen_once = 0;
  int batches = 0;
  double last_ms = 0;
  // Until every file was reported, then a quiet while to catch late duplicates.
  const auto limit = Clock::now() + 60s;
  while (Clock::now() < limit) {
    const bool all = seen_once == counts.size();
    auto batch = w->recv_for(all ? 2 * WATCH_DEBOUNCE + 1s : 1s);
    if (!batch) {
      if (all) break;
      continue;
    }
    ++batches;
    for (const WatchEvent& e : *batch) {
      auto it = counts.find(e.path.string());
      if (it == counts.end()) continue;
      if (++it->second == 1) ++seen_once;
    }
    last_ms = ms(Clock::now() - t0);
  }
  std::size_t missing = 0;
  std::size_t duplicated = 0;
  for (const auto& [path, n] : counts) {
    if (n == 0) ++missing;
    if (n > 1) ++duplicated;
  }
  const auto warnings = logs.messages(kelvo_client::support::log::Level::Warn);
  fmt::print("copy of {} files in {} folders into the watched folder:\n", files, dirs);
  fmt::print("  copy {:.0f} ms (unwatched baseline {:.0f} ms), all reported after {:.0f} ms in {} batches\n", copy_ms,
             baseline, last_ms, batches);
  fmt::print("  reported exactly once: {}, missing: {}, reported more than once: {}, watcher warnings: {}\n",
             counts.size() - missing - duplicated, missing, duplicated, warnings.size());
  fmt::print("  ratio (time to last report)/(unwatched copy): {:.2f}\n", last_ms / baseline);
  return missing == 0 && duplicated == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
  TempDir tmp;
  int rc = latency(tmp.path);
  rc |= copy_tree(tmp.path, files);
  fmt::print("{}\n", rc == 0 ? "OK" : "FAIL");
  return rc;
}
