/*
 * Performs one blocking HTTPS GET and answers the status with the body held in memory. Two libcurl
 * callbacks share a Transfer on https_get's stack: one gathers the body under the size cap, the
 * other watches the stop request, the deadline and the average rate. A callback can end the
 * exchange only through its return value, so it notes the cause in the Transfer first. Once
 * curl_easy_perform returns, that note or libcurl's own code is turned into the error text.
 */
#include "updater/fetch.h"

#include <curl/curl.h>

#include <array>

#include <fmt/format.h>

#include "net/curl.h"
#include "support/ascii.h"

namespace app_lib::updater {

using kelvo_client::net::EasyHandle;
using kelvo_client::net::global_init;
using kelvo_client::support::Error;
using kelvo_client::support::Result;

namespace {

using Clock = std::chrono::steady_clock;

// Why the progress callback ended the exchange.
enum class AbortKind { None, Stopped, Deadline, TooSlow };

// The callbacks run on the calling thread inside curl_easy_perform, so these fields need no lock.
// `handle` and `options` are borrowed and must outlive the exchange.
struct Transfer {
  CURL* handle = nullptr;
  const FetchOptions* options = nullptr;
  Clock::time_point started;
  std::string body;
  bool too_large = false;
  AbortKind aborted = AbortKind::None;
};

std::string seconds_text(std::chrono::seconds s) {
  return s.count() == 1 ? std::string("1 second") : fmt::format("{} seconds", s.count());
}

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // A block that is dropped must still be answered with n: a smaller count makes libcurl fail the
  // transfer, and the caller would get an error instead of the status.
  long status = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  // The body of a refusal is not needed; only its status is reported.
  if (status < 200 || status > 299) return n;
  // Checked before appending, so the body never passes the cap even when no length was announced:
  // with max_bytes 100 and 90 held, a block of 10 is taken and one of 11 ends the transfer. The
  // flag tells https_get this write error from others.
  if (t->body.size() + n > t->options->max_bytes) {
    t->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->body.append(data, n);
  if (t->options->progress) {
    // libcurl gives -1 for an unknown length; it is passed on as no total, not as a huge unsigned
    // number.
    curl_off_t total = -1;
    curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    t->options->progress(t->body.size(),
                         total >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(total)) : std::nullopt);
  }
  return n;
}

// libcurl calls this at least once a second, also while no byte arrives, so each limit
// is noticed within about a second of being reached.
int check_limits(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  const FetchOptions& o = *t->options;
  if (o.stop.stop_requested()) {
    t->aborted = AbortKind::Stopped;
    return 1;
  }
  const auto elapsed = Clock::now() - t->started;
  if (o.deadline && elapsed >= *o.deadline) {
    t->aborted = AbortKind::Deadline;
    return 1;
  }
  // The average runs from the start, connecting included, and counts only body bytes kept by
  // collect. With a minimum of 1000 and a grace of 30 s, 39,000 bytes after 40 s are too few,
  // since 40,000 are due.
  if (o.min_average_rate > 0 && elapsed >= o.rate_grace) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    if (static_cast<double>(t->body.size()) < static_cast<double>(o.min_average_rate) * seconds) {
      t->aborted = AbortKind::TooSlow;
      return 1;
    }
  }
  return 0;
}

}  // namespace

Result<FetchReply> https_get(std::string_view url, const FetchOptions& options) {
  if (!kelvo_client::support::ascii_istarts_with(url, "https://")) {
    return Error("the address is not an https address");
  }
  if (CURLcode rc = global_init(); rc != CURLE_OK) return Error(curl_easy_strerror(rc));
  EasyHandle easy(curl_easy_init());
  if (!easy) return Error("libcurl handle could not be created");

  Transfer transfer{.handle = easy.get(),
                    .options = &options,
                    .started = Clock::now(),
                    .body = {},
                    .too_large = false,
                    .aborted = AbortKind::None};
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  std::string url_text(url);
  CURLcode rc = CURLE_OK;
  // The first failure stays in rc and turns the later calls into no-ops, so one check after the
  // last option covers them all. Values go through C varargs, so numbers must already have the
  // type libcurl reads, hence 1L and the casts.
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy.get(), opt, value);
  };
  set(CURLOPT_URL, url_text.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  if (rc == CURLE_OK) {
    rc = kelvo_client::net::restrict_transport(
        easy.get(), {.schemes = kelvo_client::net::Schemes::HttpsOnly, .ca_file = options.ca_file});
  }
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 5L);
  set(CURLOPT_CONNECTTIMEOUT, 30L);
  set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_limit.count()));
  set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
  set(CURLOPT_ERRORBUFFER, errbuf.data());
  set(CURLOPT_WRITEFUNCTION, &collect);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  set(CURLOPT_XFERINFOFUNCTION, &check_limits);
  set(CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
  set(CURLOPT_NOPROGRESS, 0L);
  // libcurl's own limit backs the callback's check up; both end in the same text.
  if (options.deadline) set(CURLOPT_TIMEOUT, static_cast<long>(options.deadline->count()));
  if (rc != CURLE_OK) return Error(curl_easy_strerror(rc));

  rc = curl_easy_perform(easy.get());
  long status = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  // An announced length over the cap is refused before any body byte arrives.
  if (transfer.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return Error(fmt::format("the reply is larger than {} bytes", options.max_bytes));
  }
  // This code also stands for the connect timeout and the stall rule, so the clock decides: with a
  // deadline of 60 s, a stall ended at 35 s keeps libcurl's text, a timeout at 60 s becomes the
  // deadline's.
  if (rc == CURLE_OPERATION_TIMEDOUT && options.deadline && Clock::now() - transfer.started >= *options.deadline) {
    transfer.aborted = AbortKind::Deadline;
    rc = CURLE_ABORTED_BY_CALLBACK;
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    switch (transfer.aborted) {
      case AbortKind::Deadline:
        return Error(fmt::format("no complete reply within {}", seconds_text(*options.deadline)));
      case AbortKind::TooSlow:
        return Error(fmt::format("the host sent fewer than {} bytes a second on average", options.min_average_rate));
      case AbortKind::Stopped:
      case AbortKind::None: return Error("the download was stopped");
    }
  }
  if (rc != CURLE_OK) return Error(errbuf[0] != '\0' ? std::string(errbuf.data()) : curl_easy_strerror(rc));
  // A status such as 404 is a successful result here, with an empty body; the caller has to check
  // it.
  return FetchReply{static_cast<int>(status), std::move(transfer.body)};
}

}  // namespace app_lib::updater
