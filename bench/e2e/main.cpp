// e2e_bench - the client library against the stand-in service, each figure next to a baseline
// measured in the same run:
//
//   cmake --preset bench && ninja -C build-bench e2e_bench && build-bench/bench/e2e/e2e_bench [--quick]
//
// 1. A sync pass (Syncer::sync_all over an index that lists every file unsynced) of 1,000
//    small files and of 100 files of 10 MiB, against a bare libcurl loop making the same
//    exchanges: the structure and manifest reads, a batch request per four files, one PUT
//    per file, hashes known beforehand. Each side runs three times on an emptied service;
//    the best run counts.
// 2. Latency from a file write to its upload completing, through the watcher, the change
//    handling and a pass (the watch loop's 100 ms cycle included), against the latency from
//    the write to the watcher's batch alone.
// 3. Peak resident memory of a full scan of 100,000 files and of a pass uploading one 1 GiB
//    file, each in a fresh process (this program run again), against the peak of a fresh
//    process that only starts.
//
// Logging is set to warn for the client's modules, so a terminal's speed does not count.
#include <curl/curl.h>
#include <spawn.h>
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
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/client.h"
#include "auth/credentials.h"
#include "indexer/indexer.h"
#include "path_utils/path_utils.h"
#include "standin/standin.h"
#include "support/log.h"
#include "syncer/syncer.h"
#include "watcher/watcher.h"

#include "common/watch_run.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelvo_client::indexer::FileEntry;
using kelvo_client::indexer::Indexer;
using kelvo_client::syncer::Syncer;
using kelvo_client::test_support::WatchRun;

// Measures the client beside hand-made baselines and prints one table row per comparison, its
// ratio being client divided by baseline. main starts one in-process service and one temporary
// folder, then hands both to the benches in turn; each lays out a site and fills its index with
// fresh_index before an engine opens it. Memory is measured by spawning this same program with a
// --child- argument, which child_main handles and answers through its exit code. The service keeps
// stored files under one account, so a bench that counts them must empty the store first.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kEmail = "bench@kelvo.test";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "e2e_bench: %s\n", what.c_str());
  std::exit(1);
}

void quiet_logs() {
  namespace log = kelvo_client::support::log;
  log::set_filter(log::Filter::from_directives("kelvo_client=warn"));
}

void write_file(const fs::path& p, std::size_t bytes, char fill) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  std::string block(1 << 20, fill);
  // The head of the block depends on the file's full size: 1024 bytes give (0 + 1024) % 26 = 10,
  // so the text starts at 'k'. It is set before the loop counts bytes down, and each 1 MiB written
  // repeats it. Equal size and fill give equal content.
  for (std::size_t i = 0; i < 64 && i < block.size(); ++i) block[i] = static_cast<char>('a' + (i + bytes) % 26);
  while (bytes > 0) {
    const std::size_t n = std::min(bytes, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
    bytes -= n;
  }
  if (!out) die("cannot write " + p.string());
}

// Paths of one bench folder. The index and the credentials lie beside root, not inside it, so a
// scan of root does not pick them up and the file counts stay exact.
struct Site {
  fs::path dir;
  fs::path root;
  fs::path db;
  fs::path credentials;
};

Site make_site(const fs::path& base, const std::string& name, kelvo::standin::StandIn& service) {
  Site s{base / name, base / name / "site", base / name / "index.db", base / name / "credentials.json"};
  fs::create_directories(s.root);
  // The first site creates the account; later ones find it there and get new tokens for it, so the
  // sites of one run share the stored files.
  const auto tokens =
      service.has_account(kEmail) ? service.issue_tokens(kEmail) : service.create_account(kEmail, "password123");
  kelvo_client::auth::StoredCredentials stored;
  stored.email = kEmail;
  stored.tokens.access_token = tokens.access_token;
  stored.tokens.refresh_token = tokens.refresh_token;
  stored.tokens.access_token_expires_at = tokens.expires_at;
  stored.tokens.user_id = tokens.user_id;
  stored.user_id = tokens.user_id;
  if (!stored.save(s.credentials)) die("cannot save credentials");
  return s;
}

// The index must already hold the rows to sync, as nothing here scans the folder. The api client
// and the index are moved into the Syncer, so neither can be used here afterwards.
std::unique_ptr<Syncer> make_engine(const std::string& base_url, const Site& s) {
  auto api = kelvo_client::api::client::ApiClient::create(base_url, s.credentials);
  if (!api) die("api client: " + api.error().full());
  auto idx = Indexer::open(s.db, s.root);
  if (!idx) die("index: " + idx.error().full());
  return std::make_unique<Syncer>(std::move(*api), std::move(*idx), s.root);
}

// A fresh index of the folder: every row unsynced. Returns the rows.
std::vector<FileEntry> fresh_index(const Site& s) {
  // The -wal and -shm files belong to SQLite's write-ahead log; left behind, they could bring old
  // rows into the new database. Removing a missing file is no error, so the first call on a site
  // works too.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(s.db.string() + suffix);
  auto idx = Indexer::open(s.db, s.root);
  if (!idx) die("index: " + idx.error().full());
  auto rows = idx->full_scan();
  if (!rows) die("scan: " + rows.error().full());
  return *rows;
}

// ---- the bare loop ------------------------------------------------------------------------

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

std::size_t read_file_cb(char* buffer, std::size_t size, std::size_t n, void* file) {
  return std::fread(buffer, size, n, static_cast<std::FILE*>(file));
}

// Two long-lived handles, one for requests and one for uploads, let libcurl reuse connections
// across calls. Options stay set on a handle between calls, so keeping uploads apart means that
// neither kind has to undo the other's. Copying is deleted because the destructor frees both
// handles.
class BareClient {
 public:
  BareClient(std::string base, std::string token) : base_(std::move(base)), token_(std::move(token)) {
    api_ = curl_easy_init();
    upload_ = curl_easy_init();
    if (!api_ || !upload_) die("curl_easy_init");
  }
  ~BareClient() {
    curl_easy_cleanup(api_);
    curl_easy_cleanup(upload_);
  }
  BareClient(const BareClient&) = delete;
  BareClient& operator=(const BareClient&) = delete;

  std::string request(const char* method, const std::string& path, const std::string& body = {}) {
    std::string reply;
    curl_slist* headers = nullptr;
    const std::string auth = "Authorization: Bearer " + token_;
    headers = curl_slist_append(headers, auth.c_str());
    headers = curl_slist_append(headers, "Content-Type: application/json");
    const std::string url = base_ + path;
    curl_easy_setopt(api_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(api_, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(api_, CURLOPT_HTTPHEADER, headers);
    // Puts the reused handle back to GET, dropping the POST state of an earlier call. For other
    // methods CURLOPT_POSTFIELDS below switches it to POST again, and CURLOPT_CUSTOMREQUEST sets
    // the verb that is sent.
    curl_easy_setopt(api_, CURLOPT_HTTPGET, 1L);
    if (std::strcmp(method, "GET") != 0) {
      // libcurl keeps this pointer without copying the text, so body must outlive
      // curl_easy_perform. The same holds for the header list, which is freed after the transfer.
      curl_easy_setopt(api_, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(api_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(api_, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(api_, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(api_, CURLOPT_WRITEDATA, &reply);
    const CURLcode rc = curl_easy_perform(api_);
    curl_slist_free_all(headers);
    long status = 0;
    curl_easy_getinfo(api_, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK || status != 200) die(std::string("bare request ") + method + " " + path + " failed: " + reply);
    return reply;
  }

  // Streams the file from disk instead of loading it whole. hash and size come from the index row,
  // so the file must not change between the scan and this call.
  void put(const std::string& url, const fs::path& file, const std::string& hash, std::int64_t size) {
    std::FILE* in = std::fopen(file.c_str(), "rb");
    if (!in) die("open " + file.string());
    curl_slist* headers = nullptr;
    const std::string sha = "x-amz-meta-sha256: " + hash;
    headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
    headers = curl_slist_append(headers, sha.c_str());
    std::string reply;
    curl_easy_setopt(upload_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(upload_, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(upload_, CURLOPT_READFUNCTION, read_file_cb);
    curl_easy_setopt(upload_, CURLOPT_READDATA, in);
    curl_easy_setopt(upload_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(upload_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(upload_, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(upload_, CURLOPT_WRITEDATA, &reply);
    const CURLcode rc = curl_easy_perform(upload_);
    curl_slist_free_all(headers);
    std::fclose(in);
    long status = 0;
    curl_easy_getinfo(upload_, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK || status != 200) die("bare upload failed: " + reply);
  }

 private:
  std::string base_;
  std::string token_;
  CURL* api_ = nullptr;
  CURL* upload_ = nullptr;
};

// The exchanges of a pass over `rows`, with nothing around them.
void bare_pass(BareClient& client, const fs::path& root, const std::vector<FileEntry>& rows) {
  (void)client.request("GET", "/api/sync/project-structure");
  std::string cursor;
  // The first page is asked for without a cursor, hence the do-while. A string cursor leads to
  // another request; null or a missing one leaves the text empty and ends the loop.
  do {
    auto page = nlohmann::json::parse(client.request("GET", "/api/sync/manifest" + cursor));
    const auto& next = page["data"]["cursor"];
    cursor = next.is_string() ? "?cursor=" + next.get<std::string>() : "";
  } while (!cursor.empty());
  for (std::size_t start = 0; start < rows.size(); start += 4) {
    nlohmann::json ops = nlohmann::json::array();
    const std::size_t end = std::min(rows.size(), start + 4);
    for (std::size_t i = start; i < end; ++i) {
      // The id is the row's index as text, so the results can be matched to rows in whatever order
      // the service returns them.
      ops.push_back({{"op", "put"},
                     {"id", std::to_string(i)},
                     {"path", "/" + rows[i].relative_path},
                     {"size", rows[i].size},
                     {"hash", rows[i].sha256_hash}});
    }
    auto reply =
        nlohmann::json::parse(client.request("POST", "/api/sync/batch", nlohmann::json{{"operations", ops}}.dump()));
    for (const auto& result : reply["data"]["results"]) {
      if (result["status"] != "uploaded") continue;
      const FileEntry& row = rows[std::stoul(result["id"].get<std::string>())];
      client.put(result["upload_url"], root / row.relative_path, row.sha256_hash, row.size);
    }
  }
}

// ---- 1. sync pass against the bare loop ---------------------------------------------------

void pass_bench(kelvo::standin::StandIn& service, const fs::path& base, const std::string& label, std::size_t files,
                std::size_t bytes) {
  // label also names the site's folder, so it must be usable as a single path component.
  Site site = make_site(base, label, service);
  for (std::size_t i = 0; i < files; ++i) {
    write_file(site.root / fmt::format("d{}", i % 20) / fmt::format("f{}.bin", i), bytes,
               static_cast<char>('A' + i % 26));
  }
  const auto token = service.issue_tokens(kEmail).access_token;
  double best_client = 1e9;
  double best_bare = 1e9;
  for (int run = 0; run < 3; ++run) {
    service.set_files(kEmail, {});
    service.clear_requests();
    // The scan and the opening of the engine come before the clock starts, so their cost stays out
    // of the client's time. The bare side likewise calls fresh_index and builds its BareClient
    // before its own start.
    fresh_index(site);
    auto engine = make_engine(service.base_url(), site);
    auto start = Clock::now();
    auto synced = engine->sync_all();
    best_client = std::min(best_client, seconds_since(start));
    // A pass that synced too few files would look fast, so a wrong count ends the program instead
    // of being reported.
    if (!synced || *synced != files)
      die("client pass synced " + (synced ? std::to_string(*synced) : synced.error().full()));

    service.set_files(kEmail, {});
    service.clear_requests();
    const auto rows = fresh_index(site);
    BareClient bare(service.base_url(), token);
    start = Clock::now();
    bare_pass(bare, site.root, rows);
    best_bare = std::min(best_bare, seconds_since(start));
    if (service.files(kEmail).size() != files) die("bare loop stored too few files");
  }
  service.set_files(kEmail, {});
  service.clear_requests();
  std::printf("%-44s %10.3f %10.3f %8.2f\n", fmt::format("sync pass, {} vs bare libcurl loop", label).c_str(),
              best_client, best_bare, best_client / best_bare);
  std::fflush(stdout);
  fs::remove_all(site.dir);
}

// ---- 2. write-to-upload latency -----------------------------------------------------------

void latency_bench(kelvo::standin::StandIn& service, const fs::path& base, int samples) {
  Site site = make_site(base, "latency", service);
  write_file(site.root / "index.md", 100, 'x');
  fresh_index(site);
  std::shared_ptr<Syncer> engine = make_engine(service.base_url(), site);
  // Gets index.md uploaded beforehand, so the loop below measures passes that have just the new
  // post to send.
  if (!engine->sync_all()) die("initial pass");

  std::vector<double> to_upload;
  std::vector<double> to_batch;
  {
    // The app's watch loop, one batch per 100 ms cycle. It ends (with its watcher) before the
    // folder is removed, so no watch error is logged for the removal.
    std::atomic<std::int64_t> batch_seen_ns{0};
    // The callback stores the steady clock's raw count, which can be turned back into a time_point
    // below because the same clock is used. A later batch overwrites the stamp of an earlier one.
    WatchRun run(engine, site.root, {}, [&] { batch_seen_ns = Clock::now().time_since_epoch().count(); });
    if (!run.started()) die(run.start_error()->full());

    for (int i = 0; i < samples; ++i) {
      const std::string name = fmt::format("post-{}.md", i);
      const std::string content = fmt::format("# Post {}\n", i);
      // Reset before the write, so the stamp of the previous sample does not carry over into this
      // one.
      batch_seen_ns = 0;
      const auto start = Clock::now();
      {
        std::ofstream out(site.root / name, std::ios::binary);
        out << content;
      }
      const std::string want = kelvo::standin::sha256_hex(content);
      for (;;) {
        auto stored = service.files(kEmail);
        auto found = stored.find("/" + name);
        // The hash is compared as well as the path, because a file caught between its creation and
        // its write could first be uploaded empty.
        if (found != stored.end() && found->second.sha256 == want) break;
        if (seconds_since(start) > 10) die("upload never arrived");
        std::this_thread::sleep_for(1ms);
      }
      to_upload.push_back(seconds_since(start));
      to_batch.push_back(
          std::chrono::duration<double>(Clock::time_point(Clock::duration(batch_seen_ns.load())) - start).count());
      std::this_thread::sleep_for(300ms);  // let the next write start from an idle loop
    }
  }
  std::sort(to_upload.begin(), to_upload.end());
  std::sort(to_batch.begin(), to_batch.end());
  // Each list is sorted on its own, so the two medians may come from different samples. For 15
  // samples index 7 is the middle, for 3 it is index 1.
  const double up = to_upload[to_upload.size() / 2];
  const double batch = to_batch[to_batch.size() / 2];
  std::printf("%-44s %10.3f %10.3f %8.2f\n", "write to upload (median) vs write to batch", up, batch, up / batch);
  std::printf("%-44s %10.3f %10.3f %8.2f\n", "write to upload (worst) vs write to batch", to_upload.back(),
              to_batch.back(), to_upload.back() / to_batch.back());
  std::fflush(stdout);
  fs::remove_all(site.dir);
}

// ---- 3. peak memory in a fresh process ----------------------------------------------------

// Runs this program again with `args`; returns the child's peak resident memory in MiB.
double child_peak_mib(const std::vector<std::string>& args) {
  // argv holds bare pointers into self and copy, so both must stay alive and unchanged until the
  // spawn; the closing nullptr marks the end of the list.
  std::vector<char*> argv;
  std::string self = fs::read_symlink("/proc/self/exe").string();
  argv.push_back(self.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) die("spawn");
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die("child " + args.front() + " failed");
  }
  // Linux gives ru_maxrss in KiB: 51200 becomes 50.0 MiB.
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The exit code tells the parent the outcome: 0 for success, 2 for an index that does not open, 3
// for a failed scan, 4 for a pass that did not sync exactly one file, 5 for an unknown mode or a
// wrong argument count. A call to die gives 1. argv[1] must exist, which main checks.
int child_main(int argc, char** argv) {
  quiet_logs();
  const std::string mode = argv[1];
  if (mode == "--child-idle") return 0;
  if (mode == "--child-scan" && argc == 4) {
    auto idx = Indexer::open(argv[3], argv[2]);
    if (!idx) return 2;
    auto rows = idx->full_scan();
    return rows ? 0 : 3;
  }
  if (mode == "--child-pass" && argc == 6) {
    // dir stays empty because make_engine reads just root, db and credentials. The order must
    // match the list built in memory_bench: URL, root, index, credentials.
    Site s{"", argv[3], argv[4], argv[5]};
    auto engine = make_engine(argv[2], s);
    auto synced = engine->sync_all();
    return synced && *synced == 1 ? 0 : 4;
  }
  return 5;
}

void memory_bench(kelvo::standin::StandIn& service, const fs::path& base, std::size_t small_files,
                  std::uint64_t big_bytes) {
  const double idle = child_peak_mib({"--child-idle"});

  const fs::path scan_root = base / "many";
  // The folders are made first because opening an ofstream does not create missing parents. i %
  // 100 then puts 1,000 of 100,000 files in each.
  for (int d = 0; d < 100; ++d) fs::create_directories(scan_root / fmt::format("d{}", d));
  for (std::size_t i = 0; i < small_files; ++i) {
    std::ofstream(scan_root / fmt::format("d{}", i % 100) / fmt::format("f{}.bin", i), std::ios::binary) << i;
  }
  const double scan = child_peak_mib({"--child-scan", scan_root.string(), (base / "many.db").string()});
  std::printf("%-44s %10.1f %10.1f %8.2f\n", fmt::format("peak RSS MiB, scan of {} files vs idle", small_files).c_str(),
              scan, idle, scan / idle);
  std::fflush(stdout);
  fs::remove_all(scan_root);

  Site site = make_site(base, "big", service);
  write_file(site.root / "video.bin", big_bytes, 'v');
  // The index is filled in this process, so the child's peak covers the pass without a call to
  // full_scan. fresh_index drops its Indexer on return, before the child opens the same database.
  fresh_index(site);
  service.set_files(kEmail, {});
  const double pass = child_peak_mib(
      {"--child-pass", service.base_url(), site.root.string(), site.db.string(), site.credentials.string()});
  if (service.files(kEmail).size() != 1) die("the big file did not arrive");
  std::printf("%-44s %10.1f %10.1f %8.2f\n",
              fmt::format("peak RSS MiB, pass uploading {} MiB vs idle", big_bytes >> 20).c_str(), pass, idle,
              pass / idle);
  std::fflush(stdout);
  service.set_files(kEmail, {});
  service.clear_requests();
  fs::remove_all(site.dir);
}

}  // namespace

int main(int argc, char** argv) {
  // Tested before any setup, so a child starts no service and makes no folder of its own; its
  // memory would otherwise include them.
  if (argc >= 2 && std::string_view(argv[1]).starts_with("--child-")) return child_main(argc, argv);
  const bool quick = argc >= 2 && std::string_view(argv[1]) == "--quick";
  quiet_logs();
  curl_global_init(CURL_GLOBAL_DEFAULT);

  char tmpl[] = "/tmp/kelvo-e2e-bench-XXXXXX";
  // mkdtemp writes the chosen name over the XXXXXX, so tmpl must be a writable array, not a
  // pointer to a literal.
  if (::mkdtemp(tmpl) == nullptr) die("mkdtemp");
  const fs::path base = tmpl;
  kelvo::standin::StandIn service;

  std::printf("%-44s %10s %10s %8s\n", "measure", "kelvo", "baseline", "ratio");
  // First, while this process is small: a child's peak counts the memory of the process
  // that spawned it, as it was at the spawn.
  memory_bench(service, base, quick ? 10'000 : 100'000, quick ? (64ULL << 20) : (1ULL << 30));
  pass_bench(service, base, quick ? "100 x 1 KiB" : "1000 x 1 KiB", quick ? 100 : 1000, 1024);
  pass_bench(service, base, quick ? "10 x 10 MiB" : "100 x 10 MiB", quick ? 10 : 100, 10u << 20);
  latency_bench(service, base, quick ? 3 : 15);

  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
