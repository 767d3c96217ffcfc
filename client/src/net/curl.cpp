/*
 * Prepares libcurl for its users: process-wide initialisation, a share handle for several threads,
 * and the scheme and certificate rules of a transfer. SharedConnections registers its own address
 * with libcurl, which hands it back to the lock callbacks to find the right mutex. Both option
 * helpers keep the first error and skip the options after it.
 */
#include "net/curl.h"

namespace kelvo_client::net {

// On failure libcurl leaves the old list as it was, so list_ keeps it and the destructor still
// frees it.
bool HeaderList::append(const std::string& line) {
  curl_slist* next = curl_slist_append(list_, line.c_str());
  if (next == nullptr) return false;
  list_ = next;
  return true;
}

CURLcode global_init() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

support::Result<std::unique_ptr<SharedConnections>> SharedConnections::create() {
  std::unique_ptr<SharedConnections> shared(new SharedConnections());
  shared->share_.reset(curl_share_init());
  if (!shared->share_) return support::Error("libcurl share handle could not be created");
  CURLSHcode sc = CURLSHE_OK;
  auto set = [&](CURLSHoption opt, auto value) {
    if (sc == CURLSHE_OK) sc = curl_share_setopt(shared->share_.get(), opt, value);
  };
  set(CURLSHOPT_LOCKFUNC, &SharedConnections::lock);
  set(CURLSHOPT_UNLOCKFUNC, &SharedConnections::unlock);
  set(CURLSHOPT_USERDATA, static_cast<void*>(shared.get()));
  set(CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  set(CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  set(CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  // Returning here destroys the half-configured object and its handle with it.
  if (sc != CURLSHE_OK) return support::Error(curl_share_strerror(sc));
  return shared;
}

// The kind of data is the index into locks_, so threads using different kinds do not wait for each
// other.
void SharedConnections::lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<SharedConnections*>(user)->locks_[static_cast<std::size_t>(data)].lock();
}

void SharedConnections::unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<SharedConnections*>(user)->locks_[static_cast<std::size_t>(data)].unlock();
}

namespace {

const char* scheme_list(Schemes schemes) {
  switch (schemes) {
    case Schemes::HttpAndHttps: return "http,https";
    case Schemes::HttpsOnly: return "https";
  }
  return "https";  // not reached: every enumerator returns above
}

}  // namespace

CURLcode restrict_transport(CURL* h, const TransportOptions& options) {
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    // curl_easy_setopt() is variadic and reads each value by the type its option expects, which is
    // why the numbers passed below are written as long.
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, opt, value);
  };
  set(CURLOPT_PROTOCOLS_STR, scheme_list(options.schemes));
  set(CURLOPT_REDIR_PROTOCOLS_STR, scheme_list(options.schemes));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl copies string options, so the path text need not outlive this call.
  if (options.ca_file) set(CURLOPT_CAINFO, options.ca_file->c_str());
  return rc;
}

}  // namespace kelvo_client::net
