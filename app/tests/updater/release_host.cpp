/*
 * Builds signed release material and plays the host that hands it out. Keys and signatures come
 * from running the minisign program, the certificate from openssl, and archives from libarchive
 * writing into a string. The server answers requests from a route table that tests may change
 * while it runs; one mutex guards the table, the counters and the flags, and one condition
 * variable carries the signals between tests and request handlers. A test registers a path, starts
 * a request, and may then wait until that request is held or dripping before it goes on.
 */
#include "release_host.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>

extern char** environ;

namespace app_lib::updater::testing {

using kelvo_client::test_support::read_file;
using kelvo_client::test_support::write_file;

// `argv` must not be empty, since its first element names the program. The result is -1 when the
// tool cannot be started or is ended by a signal, so a missing minisign shows up as a failed
// comparison with 0.
int run_tool(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // posix_spawnp finds the end of the argument list by this null pointer.
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With stdin on /dev/null, a tool that asks a question reads end of file instead of blocking the
  // test run.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string base64(std::string_view bytes) {
  // The encoded length counts the terminating NUL: 3 bytes need 4 characters plus 1, so 5 are
  // allocated and 4 remain after the resize.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string unbase64(std::string_view text) {
  // Decoded data is shorter than its text (56 characters give at most 42 bytes), so a buffer of
  // the text's size is enough; `len` then cuts it to the bytes written.
  std::string out(text.size(), '\0');
  size_t len = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr, &len,
                    nullptr, sodium_base64_VARIANT_ORIGINAL);
  out.resize(len);
  return out;
}

SigningKey::SigningKey(const fs::path& folder, std::string_view name) : folder_(folder) {
  secret_ = folder / (std::string(name) + ".key");
  fs::path pub = folder / (std::string(name) + ".pub");
  // -W makes a key without a password, so sign() can run unattended. The files carry `name`, which
  // lets two keys share one folder.
  EXPECT_EQ(run_tool({"minisign", "-G", "-W", "-p", pub.string(), "-s", secret_.string()}), 0);
  pubkey_ = base64(read_file(pub));
}

std::string SigningKey::sign(std::string_view data, std::string_view trusted_comment, bool legacy) const {
  // The file names are fixed and reused by each call, so two calls in the same folder must not
  // overlap.
  fs::path file = folder_ / "to-sign";
  fs::path sig = folder_ / "to-sign.minisig";
  write_file(file, data);
  std::vector<std::string> argv{"minisign", "-S",
                                "-s",       secret_.string(),
                                "-m",       file.string(),
                                "-x",       sig.string(),
                                "-t",       std::string(trusted_comment)};
  if (legacy) argv.emplace_back("-l");
  EXPECT_EQ(run_tool(argv), 0);
  return base64(read_file(sig));
}

std::string tar_gz(const std::vector<Member>& members) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        // Reporting all `n` bytes as taken tells libarchive that nothing is left to write again.
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const Member& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_perm(e, 0755);
    if (m.sparse_size != 0) {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_size(e, static_cast<la_int64_t>(m.sparse_size));
      // Declares the content as the one data region; the rest up to `sparse_size` is a hole, so a
      // huge member costs few bytes in the archive.
      archive_entry_sparse_add_entry(e, 0, static_cast<la_int64_t>(m.content.size()));
    } else if (m.symlink_to.empty()) {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
    } else {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_symlink(e, m.symlink_to.c_str());
      archive_entry_set_size(e, 0);
    }
    archive_write_header(a, e);
    if (m.symlink_to.empty()) archive_write_data(a, m.content.data(), m.content.size());
    archive_entry_free(e);
  }
  // Closing flushes the gzip filter through the callback, so `out` is complete only after this
  // call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

ReleaseHost::ReleaseHost(const fs::path& folder) : cert_(folder / "cert.pem"), key_(folder / "key.pem") {
  EXPECT_EQ(run_tool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                      "-keyout", key_.string(), "-out", cert_.string(), "-days", "1", "-subj", "/CN=127.0.0.1",
                      "-addext", "subjectAltName=IP:127.0.0.1"}),
            0);
  server_ = std::make_unique<httplib::SSLServer>(cert_.c_str(), key_.c_str());
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mutex_);
    ++requests_;
    if (holding_ && req.path == held_path_) {
      ++waiting_;
      changed_.notify_all();
      // Waiting gives up the mutex, so tests can still change routes or call release(). The route
      // is looked up afterwards, so a change made during the hold counts.
      changed_.wait(lock, [this] { return !holding_; });
    }
    auto it = routes_.find(req.path);
    if (it == routes_.end()) {
      res.status = 404;
      return;
    }
    if (it->second.drip_length != 0) {
      ++dripping_;
      changed_.notify_all();
      // The content provider takes the mutex itself, between writes, so the handler lets go of it
      // here.
      lock.unlock();
      res.status = 200;
      res.set_content_provider(it->second.drip_length, "application/octet-stream",
                               [this](size_t, size_t length, httplib::DataSink& sink) {
                                 if (!sink.write("  ", std::min<size_t>(2, length))) return false;
                                 std::unique_lock wait(mutex_);
                                 // A pause of one second that ends early when the host closes.
                                 // Returning false then aborts the reply, so the server thread is
                                 // not kept busy for the remaining length.
                                 changed_.wait_for(wait, std::chrono::seconds(1), [this] { return closing_; });
                                 return !closing_;
                               });
      return;
    }
    res.status = it->second.status;
    if (!it->second.location.empty()) res.set_header("Location", it->second.location);
    res.set_content(it->second.body, "application/octet-stream");
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  // The port is bound before the thread starts, so url() is right from then on. The constructor
  // returns only once the server runs, so stop() cannot come before listening has begun.
  thread_ = std::jthread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::yield();
}

ReleaseHost::~ReleaseHost() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  // release() locks the mutex again, so the block above must have ended. Its notification wakes
  // both held and dripping requests, which lets stop() finish; `thread_`, declared last, is then
  // joined before the other members go.
  release();
  server_->stop();
}

std::string ReleaseHost::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void ReleaseHost::serve(const std::string& path, int status, std::string body) {
  std::lock_guard lock(mutex_);
  // Replaces the whole route, so serving a path that was dripping ends the drip for later
  // requests.
  routes_[path] = Route{status, std::move(body), {}};
}

void ReleaseHost::redirect(const std::string& path, std::string location) {
  std::lock_guard lock(mutex_);
  routes_[path] = Route{302, {}, std::move(location)};
}

int ReleaseHost::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace app_lib::updater::testing

namespace app_lib::updater::testing {

void ReleaseHost::hold(const std::string& path) {
  std::lock_guard lock(mutex_);
  // One path is held at a time; a second call replaces the first.
  held_path_ = path;
  holding_ = true;
}

bool ReleaseHost::wait_until_held() {
  std::unique_lock lock(mutex_);
  // `waiting_` counts up and is not reset by release(), so this reports whether a request was ever
  // held. A timeout gives false.
  return changed_.wait_for(lock, std::chrono::seconds(20), [this] { return waiting_ > 0; });
}

void ReleaseHost::drip(const std::string& path, std::size_t length) {
  std::lock_guard lock(mutex_);
  routes_[path] = Route{.status = 200, .body = {}, .location = {}, .drip_length = length};
}

bool ReleaseHost::wait_until_dripping() {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(20), [this] { return dripping_ > 0; });
}

void ReleaseHost::release() {
  std::lock_guard lock(mutex_);
  holding_ = false;
  changed_.notify_all();
}

}  // namespace app_lib::updater::testing
