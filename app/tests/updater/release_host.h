// A release host for the updater's tests: a loopback HTTPS server with a certificate made
// for this run, minisign keys made for this run, and tar.gz archives built in memory.
// Nothing secret is kept in the repository; everything lives in a temporary folder.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/test_support.h"

namespace app_lib::updater::testing {

namespace fs = std::filesystem;

// Runs a tool with an argv (no shell), its output discarded; answers its exit status.
int run_tool(const std::vector<std::string>& argv);

std::string base64(std::string_view bytes);
std::string unbase64(std::string_view text);

// A minisign key pair in `folder`.
class SigningKey {
 public:
  SigningKey(const fs::path& folder, std::string_view name);
  // The public key as the build configuration carries it: base64 of the key file.
  const std::string& pubkey() const { return pubkey_; }
  // base64 of the signature file of `data` with `trusted_comment`; prehashed unless legacy.
  std::string sign(std::string_view data, std::string_view trusted_comment, bool legacy = false) const;

 private:
  fs::path folder_;
  fs::path secret_;
  std::string pubkey_;
};

struct Member {
  std::string name;
  std::string content;
  std::string symlink_to;  // a symbolic link when not empty
  // When not 0: a sparse file of this apparent size whose only data is `content` at its start.
  std::uint64_t sparse_size = 0;
};

std::string tar_gz(const std::vector<Member>& members);

// HTTPS on 127.0.0.1 with a self-signed certificate; `ca_file()` trusts it.
class ReleaseHost {
 public:
  explicit ReleaseHost(const fs::path& folder);
  ~ReleaseHost();
  ReleaseHost(const ReleaseHost&) = delete;
  ReleaseHost& operator=(const ReleaseHost&) = delete;

  const fs::path& ca_file() const { return cert_; }
  std::string url(std::string_view path) const;
  // Serves `body` with `status` at `path` (any other path answers 404).
  void serve(const std::string& path, int status, std::string body);
  // Answers `path` with a redirect to `location`.
  void redirect(const std::string& path, std::string location);
  int requests() const;
  // Requests of `path` wait until release(); waits (bounded) until one has arrived.
  void hold(const std::string& path);
  bool wait_until_held();
  void release();
  // Answers `path` with 200, announces `length` bytes and sends 2 of them a second, for
  // as long as the client listens or the host lives; waits (bounded) until one is dripping.
  void drip(const std::string& path, std::size_t length);
  bool wait_until_dripping();

 private:
  struct Route {
    int status = 200;
    std::string body;
    std::string location;
    std::size_t drip_length = 0;  // a dripping route when not 0
  };
  fs::path cert_;
  fs::path key_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;
  int requests_ = 0;
  std::string held_path_;
  bool holding_ = false;
  int waiting_ = 0;
  int dripping_ = 0;
  bool closing_ = false;
  std::condition_variable changed_;
  std::jthread thread_;
};

}  // namespace app_lib::updater::testing
