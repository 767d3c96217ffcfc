// indexer_scan_bench - full scans of generated project folders next to coreutils baselines.
//
//   indexer_scan_bench [--files N] [--file-kib K] [--small N] [--runs R] [--dir PATH]
//
// 1. N files (default 10000) of K KiB (default 100) in 100 folders: a cold scan (empty
//    index: every file hashed) against `sha256sum` over the same files, and a warm scan
//    (nothing changed) against a `find -printf` metadata walk.
// 2. `--small` tiny files (default 100000) in 100 folders: a cold scan against `sha256sum`,
//    and the peak resident memory of that scan, measured in a child process so earlier work
//    does not count.
// Each measure runs R times (default 3) with its baseline beside it; the median ratio is
// reported. Files are written once, before the runs, with a modification time an hour
// back (so a warm scan can trust every stored hash), and every reader finds them in the
// page cache alike.
// Run by hand: ninja -C build-rel indexer_scan_bench && build-rel/bench/indexer/indexer_scan_bench
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "indexer/indexer.h"
#include "support/log.h"

namespace fs = std::filesystem;
using kelvo_client::indexer::Indexer;

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "indexer_scan_bench: %s\n", what.c_str());
  std::exit(1);
}

// Writes `count` files in 100 folders, each `bytes` long, with pseudo-random content and a
// modification time an hour back.
void make_tree(const fs::path& root, std::size_t count, std::size_t bytes) {
  std::mt19937_64 rng(42);
  std::string block(bytes, '\0');
  const timespec old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  for (std::size_t i = 0; i < count; ++i) {
    fs::path dir = root / fmt::format("d{}", i % 100);
    if (i < 100) fs::create_directories(dir);
    for (std::size_t j = 0; j + 8 <= block.size(); j += 8) {
      std::uint64_t v = rng();
      std::memcpy(&block[j], &v, 8);
    }
    const fs::path file = dir / fmt::format("file{}.bin", i);
    {
      std::ofstream out(file, std::ios::binary);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      if (!out) die(fmt::format("cannot write {}", dir.string()));
    }
    if (utimensat(AT_FDCWD, file.c_str(), old, 0) != 0) die(fmt::format("cannot set the time of {}", file.string()));
  }
}

// Runs argv with its output thrown away (no shell) and returns the wall time in seconds.
double run_tool(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  auto start = Clock::now();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) die(fmt::format("cannot start {}", args[0]));
  int status = 0;
  waitpid(pid, &status, 0);
  double took = seconds_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(fmt::format("{} failed", args[0]));
  return took;
}

struct ScanResult {
  double seconds;
  std::size_t files;
};

ScanResult scan(const fs::path& db, const fs::path& root) {
  auto idx = Indexer::open(db, root);
  if (!idx) die(idx.error().full());
  auto start = Clock::now();
  auto entries = idx->full_scan();
  double took = seconds_since(start);
  if (!entries) die(entries.error().full());
  return {took, entries->size()};
}

// Peak resident set of a child that runs one cold scan, in MiB.
double peak_rss_of_scan(const fs::path& db, const fs::path& root) {
  pid_t pid = fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    auto idx = Indexer::open(db, root);
    if (!idx || !idx->full_scan()) _exit(1);
    _exit(0);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("scan child failed");
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One measure over the runs: Kelvo's times, the baseline's, and the ratio of each run.
struct Series {
  std::vector<double> kelvo, baseline, ratio;
  void add(double k, double b) {
    kelvo.push_back(k);
    baseline.push_back(b);
    ratio.push_back(k / b);
  }
  void print(const char* name) const {
    std::printf("%-40s %10.3f %10.3f %8.2f   runs:", name, median(kelvo), median(baseline), median(ratio));
    for (double r : ratio) std::printf(" %.2f", r);
    std::printf("\n");
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Progress lines show as they happen also when the output goes to a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::size_t files = 10'000;
  std::size_t file_kib = 100;
  std::size_t small = 100'000;
  int runs = 3;
  fs::path base = fs::temp_directory_path();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--files")
      files = std::stoul(argv[i + 1]);
    else if (flag == "--file-kib")
      file_kib = std::stoul(argv[i + 1]);
    else if (flag == "--small")
      small = std::stoul(argv[i + 1]);
    else if (flag == "--runs")
      runs = std::stoi(argv[i + 1]);
    else if (flag == "--dir")
      base = argv[i + 1];
    else
      die(fmt::format("unknown option {}", flag));
  }
  // Only the scan's own summary lines would show; keep the output to the results.
  kelvo_client::support::log::set_filter(
      kelvo_client::support::log::Filter::from_directives("kelvo_client::indexer=warn"));
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows at once, also into a file

  std::string tmpl = (base / "kelvo-scan-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) die(fmt::format("cannot create a folder under {}", base.string()));
  const fs::path work = tmpl;
  const fs::path large = work / "large";
  const fs::path tiny = work / "tiny";

  std::printf("writing %zu files of %zu KiB and %zu files of 64 bytes...\n", files, file_kib, small);
  make_tree(large, files, file_kib * 1024);
  make_tree(tiny, small, 64);

  Series cold, warm, cold_tiny;
  std::vector<double> rss;
  for (int run = 1; run <= runs; ++run) {
    std::printf("run %d of %d...\n", run, runs);
    const fs::path db = work / fmt::format("large-{}.db", run);
    const double sha = run_tool({"find", large.string(), "-type", "f", "-exec", "sha256sum", "{}", "+"});
    const ScanResult c = scan(db, large);
    const ScanResult w = scan(db, large);
    const double find = run_tool({"find", large.string(), "-printf", "%p %s %T@\\n"});
    if (c.files != files || w.files != files) die("a scan missed files");
    cold.add(c.seconds, sha);
    warm.add(w.seconds, find);

    const double sha_tiny = run_tool({"find", tiny.string(), "-type", "f", "-exec", "sha256sum", "{}", "+"});
    const ScanResult t = scan(work / fmt::format("tiny-{}.db", run), tiny);
    if (t.files != small) die("a scan missed files");
    cold_tiny.add(t.seconds, sha_tiny);
    rss.push_back(peak_rss_of_scan(work / fmt::format("rss-{}.db", run), tiny));
  }

  std::printf("\n%-40s %10s %10s %8s   (medians of %d runs)\n", "measure", "seconds", "baseline", "ratio", runs);
  cold.print(fmt::format("cold scan, {} x {} KiB, vs sha256sum", files, file_kib).c_str());
  warm.print(fmt::format("warm scan, {} files, vs find -printf", files).c_str());
  cold_tiny.print(fmt::format("cold scan, {} x 64 B, vs sha256sum", small).c_str());
  std::printf("peak resident memory, cold scan of %zu files: %.1f MiB (runs:", small, median(rss));
  for (double r : rss) std::printf(" %.1f", r);
  std::printf(")\n");

  fs::remove_all(work);
  return 0;
}
