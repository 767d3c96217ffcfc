// net/curl.h - what every libcurl user of the code shares: owners of its handles, its
// one-time global set-up, a share handle for transfers on many threads, and the transport
// rules (schemes, trusted certificates) a transfer is held to.
//
//   if (CURLcode rc = net::global_init(); rc != CURLE_OK) return Error(curl_easy_strerror(rc));
//   net::EasyHandle easy(curl_easy_init());
//   CURLcode rc = net::restrict_transport(easy.get(), {.schemes = net::Schemes::HttpsOnly});
//
// A leaf: it knows nothing of the service API or of updates, so both the API client and the
// updater link it without reaching into each other.
#pragma once

#include <curl/curl.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "support/error.h"

namespace kelvo_client::net {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct ShareDeleter {
  void operator()(CURLSH* h) const { curl_share_cleanup(h); }
};
using ShareHandle = std::unique_ptr<CURLSH, ShareDeleter>;

// Request header lines; append() is false when libcurl runs out of memory.
class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list_); }

  bool append(const std::string& line);
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// libcurl's global set-up, run once per process (it must not race with itself); every call
// returns the outcome of that one run.
CURLcode global_init();

// A share handle for transfers on many threads: connections, DNS answers and TLS sessions,
// each kind of data under its own lock. libcurl keeps the object's address, so it stays put.
class SharedConnections {
 public:
  // Fails with "libcurl share handle could not be created" or libcurl's text of a set-up error.
  static support::Result<std::unique_ptr<SharedConnections>> create();
  SharedConnections(const SharedConnections&) = delete;
  SharedConnections& operator=(const SharedConnections&) = delete;

  CURLSH* get() const { return share_.get(); }

 private:
  SharedConnections() = default;
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user);
  static void unlock(CURL*, curl_lock_data data, void* user);

  // Declared first so the locks outlive the handle: its clean-up takes them too.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  ShareHandle share_;
};

// The schemes a transfer may use, redirects included.
enum class Schemes : std::uint8_t {
  HttpAndHttps,  // the service: loopback stand-ins speak plain http
  HttpsOnly,     // release downloads: nothing arrives unencrypted
};

struct TransportOptions {
  Schemes schemes = Schemes::HttpsOnly;
  // The one CA bundle peers must chain to; none: the system's store.
  std::optional<std::filesystem::path> ca_file;
};

// restrict_transport() - holds `h` to `options`: its schemes for the first request and every
// redirect, and its CA bundle when one is given. Peer and host name checks are set on
// explicitly, so no other option can have turned them off. Returns the first libcurl error.
CURLcode restrict_transport(CURL* h, const TransportOptions& options);

}  // namespace kelvo_client::net
