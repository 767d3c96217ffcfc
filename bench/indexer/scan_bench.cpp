// indexer_scan_bench - full scans of a generated project folder next to coreutils baselines.
//
//   indexer_scan_bench [--files N] [--total-mib M] [--small N] [--dir PATH]
//
// 1. N files (default 10000) totalling about M MiB (default 1024) in 100 folders: a cold
//    scan (empty index: every file hashed) against `sha256sum` over the same files, and a
//    warm scan (nothing changed) against a `find -printf` metadata walk. Files are written
//    just before, so every reader finds them in the page cache alike.
// 2. Peak resident memory of a cold scan of `--small` tiny files (default 100000), measured
//    in a child process so earlier work does not count.
// Run by hand: ninja -C build indexer_scan_bench && build/bench/indexer/indexer_scan_bench
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "indexer_scan_bench: %s\n", what.c_str());
  std::exit(1);
}

// Writes `count` files in 100 folders, each `bytes` long, with pseudo-random content.
void make_tree(const fs::path& root, std::size_t count, std::size_t bytes) {
  std::mt19937_64 rng(42);
  std::string block(bytes, '\0');
  for (std::size_t i = 0; i < count; ++i) {
    fs::path dir = root / fmt::format("d{}", i % 100);
    if (i < 100) fs::create_directories(dir);
    for (std::size_t j = 0; j + 8 <= block.size(); j += 8) {
      std::uint64_t v = rng();
      std::memcpy(&block[j], &v, 8);
    }
    std::ofstream out(dir / fmt::format("file{}.bin", i), std::ios::binary);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    if (!out) die(fmt::format("cannot write {}", dir.string()));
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

}  // namespace

int main(int argc, char** argv) {
  // Progress lines show as they happen also when the output goes to a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::size_t files = 10'000;
  std::size_t total_mib = 1024;
  std::size_t small = 100'000;
  fs::path base = fs::temp_directory_path();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--files") files = std::stoul(argv[i + 1]);
    else if (flag == "--total-mib") total_mib = std::stoul(argv[i + 1]);
    else if (flag == "--small") small = std::stoul(argv[i + 1]);
    else if (flag == "--dir") base = argv[i + 1];
    else die(fmt::format("unknown option {}", flag));
  }
  // Only the scan's own summary lines would show; keep the output to the results.
  kelvo_client::support::log::set_filter(
      kelvo_client::support::log::Filter::from_directives("kelvo_client::indexer=warn"));

  std::string tmpl = (base / "kelvo-scan-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) die(fmt::format("cannot create a folder under {}", base.string()));
  const fs::path work = tmpl;
  const fs::path root = work / "project";

  const std::size_t bytes = total_mib * 1024 * 1024 / files;
  std::printf("writing %zu files of %zu bytes (%.1f MiB)...\n", files, bytes,
              static_cast<double>(files * bytes) / (1024.0 * 1024.0));
  make_tree(root, files, bytes);

  const double sha = run_tool({"find", root.string(), "-type", "f", "-exec", "sha256sum", "{}", "+"});
  const ScanResult cold = scan(work / "index.db", root);
  const ScanResult warm = scan(work / "index.db", root);
  const double find = run_tool({"find", root.string(), "-printf", "%p %s %T@\\n"});

  std::printf("\n%-36s %10s %10s %8s\n", "measure", "seconds", "baseline", "ratio");
  std::printf("%-36s %10.3f %10.3f %8.2f\n", "cold scan vs find -exec sha256sum", cold.seconds, sha, cold.seconds / sha);
  std::printf("%-36s %10.3f %10.3f %8.2f\n", "warm scan vs find -printf", warm.seconds, find, warm.seconds / find);
  std::printf("(%zu files in each scan)\n", cold.files);

  fs::remove_all(root);
  std::printf("\nwriting %zu small files...\n", small);
  make_tree(root, small, 64);
  const double rss = peak_rss_of_scan(work / "small.db", root);
  std::printf("peak resident memory of a cold scan of %zu small files: %.1f MiB\n", small, rss);

  fs::remove_all(work);
  return 0;
}
