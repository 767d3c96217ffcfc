// updater/fetch.h - one HTTPS GET of the release host, with a size cap.
//
//   KELVO_TRY_ASSIGN(FetchReply reply, https_get(url, {.max_bytes = 1 << 20}));
//
// Only https is spoken, also on redirects: an update must never come over plain HTTP or
// from a local file. The peer is checked against the system's trusted CAs, or against
// `ca_file` when one is given (test builds only; see updater.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>

#include "support/error.h"

namespace app_lib::updater {

// Bytes received so far and the announced total (none when the host gave no length).
using Progress = std::function<void(std::uint64_t downloaded, std::optional<std::uint64_t> total)>;

struct FetchOptions {
  std::optional<std::filesystem::path> ca_file;
  std::uint64_t max_bytes = 0;
  // No bytes arriving for this long ends the exchange; a large archive on a slow link may
  // take as long as it needs while bytes keep coming.
  std::chrono::seconds stall_limit{30};
  // The whole exchange, redirects included, must be over within this time; none: no limit.
  std::optional<std::chrono::seconds> deadline;
  // Past the grace period the bytes received, averaged over the time since the start, must
  // reach this rate (bytes a second): a host dripping a few bytes a second escapes the
  // stall rule but not this one. 0: no minimum.
  std::uint64_t min_average_rate = 0;
  std::chrono::seconds rate_grace{30};
  Progress progress;     // may be empty; called on the calling thread
  std::stop_token stop;  // a stop request ends the exchange
};

struct FetchReply {
  int status = 0;
  std::string body;  // empty unless the status is 2xx
};

// https_get() - fails with
//   "the address is not an https address" (nothing is sent)
//   "the reply is larger than N bytes"
//   "the download was stopped"
//   "no complete reply within N seconds" (the deadline)
//   "the host sent fewer than N bytes a second on average" (the minimum rate)
//   libcurl's description of a transport failure (connection, TLS, stall)
kelvo_client::support::Result<FetchReply> https_get(std::string_view url, const FetchOptions& options);

}  // namespace app_lib::updater
