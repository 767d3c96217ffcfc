// api/curl.h - private: what the API connection and the upload transfers both need of
// libcurl: owners of its handles, its one-time set-up, and a share handle for threads.
#pragma once

#include <curl/curl.h>

#include <array>
#include <memory>
#include <mutex>
#include <string>

#include "support/error.h"

namespace kelvo_client::api::client::detail {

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

}  // namespace kelvo_client::api::client::detail
