// syncer_content_bench - forward sync of one source edit into cached pages, next to the
// cost of moving the same pages through the index unchanged.
//
//   syncer_content_bench [--pages N] [--kib K] [--runs R] [--dir PATH]
//
// N cached pages (default 50) of about K KiB (default 200), each holding the element of
// the edited chunk. One run = one edit of the source followed by forward_sync_content_changes
// (read manifest and pages, move the chunk, render it, parse/patch/serialise every page,
// write manifest, pages and source row back). Baselines measured in the same run:
//   - store round trip: list the same pages from the index and write each back unchanged;
//   - parse + serialise: the HTML work alone on the same pages, no index;
//   - sha256sum over the same page bytes as files (a fixed yardstick of the machine).
// Prints the median of R runs (default 7) of each and the ratios.
// Run by hand: ninja -C build syncer_content_bench && build/bench/syncer_content/syncer_content_bench
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "indexer/indexer.h"
#include "support/log.h"
#include "syncer/content/content_sync.h"
#include "syncer/content/html.h"
#include "syncer/content/source_files.h"

namespace fs = std::filesystem;
using kelvo_client::api::client::ChunkManifest;
using kelvo_client::indexer::Indexer;
namespace syncer = kelvo_client::syncer;

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "syncer_content_bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A page of about `bytes` bytes: navigation, many article sections, a table, and the
// element of the edited chunk in the middle.
std::string make_page(std::size_t index, std::size_t bytes) {
  std::string body;
  std::size_t section = 0;
  std::string head = fmt::format(
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Page {}</title>"
      "<link rel=\"stylesheet\" href=\"/site.css\"><style>body{{font:16px sans-serif}}</style></head><body>"
      "<nav><ul><li><a href=\"/\">Home</a></li><li><a href=\"/about\">About</a></li></ul></nav><main>",
      index);
  while (head.size() + body.size() < bytes) {
    if (section == 40) body += "<div id=\"intro\" class=\"chunk\"><p>Hello world</p></div>";
    body += fmt::format(
        "<section id=\"s{}\" class=\"block\"><h2>Section {} &amp; more</h2><p>Lorem ipsum dolor sit amet, "
        "<em>consectetur</em> adipiscing elit, sed do eiusmod tempor <a href=\"/x/{}\">incididunt</a> ut labore "
        "et dolore magna aliqua. Grüße €.</p><ul><li>one</li><li>two</li><li>three</li></ul>"
        "<table><tr><td>a</td><td>b</td></tr><tr><td>c</td><td>d</td></tr></table>"
        "<!-- section {} --><img src=\"/i/{}.png\" alt=\"pic {}\"></section>\n",
        section, section, section, section, section, section);
    ++section;
  }
  return head + body + "</main><script>var x = 1 < 2;</script></body></html>";
}

double run_tool(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) die(fmt::format("cannot start {}", args[0]));
  int status = 0;
  waitpid(pid, &status, 0);
  const double took = seconds_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(fmt::format("{} failed", args[0]));
  return took;
}

void write_file(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) die(fmt::format("cannot write {}", p.string()));
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t pages = 50;
  std::size_t kib = 200;
  int runs = 7;
  fs::path base = fs::temp_directory_path();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--pages")
      pages = std::stoul(argv[i + 1]);
    else if (flag == "--kib")
      kib = std::stoul(argv[i + 1]);
    else if (flag == "--runs")
      runs = std::stoi(argv[i + 1]);
    else if (flag == "--dir")
      base = argv[i + 1];
    else
      die(fmt::format("unknown option {}", flag));
  }
  if (pages == 0 || runs <= 0) die("--pages and --runs must be positive");
  namespace log = kelvo_client::support::log;
  log::set_filter(log::Filter::from_directives("kelvo_client::syncer=warn,kelvo_client::indexer=warn"));

  std::string tmpl = (base / "kelvo-content-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) die(fmt::format("cannot create a folder under {}", base.string()));
  const fs::path work = tmpl;
  const fs::path root = work / "project";
  const fs::path page_dir = work / "pages";
  fs::create_directories(root);
  fs::create_directories(page_dir);

  auto opened = Indexer::open(work / "index.db", root);
  if (!opened) die(opened.error().full());
  Indexer idx = std::move(*opened);
  std::mutex mutex;
  syncer::ContentSync content(
      root, kelvo_client::support::Guarded<Indexer>(mutex, idx),
      []() -> kelvo_client::support::Result<ChunkManifest> { return kelvo_client::support::Error("offline"); });

  std::size_t total_bytes = 0;
  std::vector<std::string> page_texts;
  std::vector<std::string> page_files;
  for (std::size_t i = 0; i < pages; ++i) {
    page_texts.push_back(make_page(i, kib * 1024));
    total_bytes += page_texts.back().size();
    const fs::path file = page_dir / fmt::format("p{}.html", i);
    write_file(file, page_texts.back());
    page_files.push_back(file.string());
    if (!idx.set_html_cache("pages", fmt::format("/p{}.html", i), page_texts.back(), false)) die("cannot store page");
  }
  const std::string source_key = "docs/intro.md";
  fs::create_directories(root / "docs");
  std::string text = "Hello world";
  write_file(root / source_key, text);
  if (!idx.set_source_cache(source_key, text, syncer::hash_content(text))) die("cannot seed source cache");
  ChunkManifest manifest{1, "bench", "now", {{"intro", {source_key, 0, text.size(), text}}}};
  if (!idx.set_chunk_manifest(manifest)) die("cannot store manifest");
  std::printf("%zu cached pages, %.1f KiB each on average, one chunk element per page\n", pages,
              static_cast<double>(total_bytes) / static_cast<double>(pages) / 1024.0);

  const std::vector<fs::path> changed{root / source_key};
  std::vector<double> forward, store, html, sha;
  for (int r = 0; r < runs; ++r) {
    // Each run inserts one more word inside the chunk.
    text.insert(6, "big ");
    write_file(root / source_key, text);
    auto start = Clock::now();
    if (auto st = content.forward_sync_content_changes(changed); !st) die(st.error().full());
    forward.push_back(seconds_since(start));

    start = Clock::now();
    auto listed = idx.list_html_cache_entries("pages");
    if (!listed) die(listed.error().full());
    for (const auto& p : *listed) {
      if (!idx.set_html_cache("pages", p.path, p.content, true)) die("cannot write page");
    }
    store.push_back(seconds_since(start));

    start = Clock::now();
    std::size_t out_bytes = 0;
    for (const std::string& p : page_texts) {
      syncer::html::Document doc = syncer::html::parse_document(p);
      out_bytes += syncer::html::serialize(doc.root()).size();
    }
    html.push_back(seconds_since(start));
    if (out_bytes == 0) die("serialiser wrote nothing");

    std::vector<std::string> args{"sha256sum"};
    args.insert(args.end(), page_files.begin(), page_files.end());
    sha.push_back(run_tool(args));
  }

  // The edit really reached every page.
  auto check = idx.list_dirty_html_cache("pages");
  if (!check || check->size() != pages) die("not every page was patched");
  if (check->front().content.find(text) == std::string::npos) die("page does not hold the edited text");

  const double f = median(forward);
  std::printf("\n%-44s %10s %10s %8s\n", "measure (median)", "seconds", "baseline", "ratio");
  std::printf("%-44s %10.4f %10.4f %8.2f\n", "forward sync vs store round trip", f, median(store), f / median(store));
  std::printf("%-44s %10.4f %10.4f %8.2f\n", "forward sync vs parse + serialise only", f, median(html),
              f / median(html));
  std::printf("%-44s %10.4f %10.4f %8.2f\n", "forward sync vs sha256sum of the pages", f, median(sha), f / median(sha));
  std::printf("(%d runs, %.1f MiB of pages per run)\n", runs, static_cast<double>(total_bytes) / (1024.0 * 1024.0));

  fs::remove_all(work);
  return 0;
}
