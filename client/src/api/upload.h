// api/upload.h - the PUT of one file's bytes to a presigned upload address.
//
//   KELVO_TRY(upload_to_presigned(result.upload_url.value(), root / key, result.hash.value(),
//                                 {.expected_sha256 = announced_hash}));
//
// The request carries exactly "Content-Type: application/octet-stream" and
// "x-amz-meta-sha256: <hash>": no authorisation, no token refresh, no reply envelope. The
// file is streamed from disk and hashed on the way; the last bytes go out only after the
// whole content proved to have the expected SHA-256, so a file that changed since it was
// indexed is never stored under the announced hash (the transfer is cut before its end).
// The address may only be http or https and redirects are not followed: the address comes
// from the service and must never make the client touch a local file. The address carries
// a signature; it appears in no log line and no error text.
//
// Instead of one limit on the whole exchange there is a stall limit: a large file on a slow
// link may take as long as it needs while bytes keep moving. Once the last byte is sent the
// whole reply must arrive within the reply limit (a reply trickling in never stalls), and a
// reply body longer than kMaxUploadReplyBytes ends the exchange.
//
// Log lines (target kelvo_client::api::client): DEBUG "Uploading file {:?}" before the file
// is opened, INFO "Uploaded: {:?}" after a 2xx reply.
//
// Failures:
//   - address not http/https: "Upload address must be an http or https address"; nothing sent
//   - file cannot be opened or read, or is no regular file (a named pipe is never waited
//     on): "Failed to read file {:?}" over the system's error
//   - content differs from the expected hash (also a file that grew or shrank while being
//     sent): "File changed since it was indexed: {:?}", payload UploadContentChanged
//   - no reply status (no connection, TLS, stall, bad address, bad hash header value):
//     "error sending request: ..."; no whole reply within the reply limit: "error sending
//     request: no complete reply within N s"; a reply body over the cap: "error reading
//     response body: reply body larger than N bytes"
//   - status outside 200-299: "File upload failed: <status> - <reply text>", payload
//     UploadFailed
//
// Thread-safe: any number of uploads may run at once on any threads; connections to the
// upload hosts are pooled between the uploads that share one UploadConnections.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"

namespace kelvo_client::api::client {

struct UploadOptions {
  // The SHA-256 (64 lower-case hex digits) the bytes must have; none: the header's hash.
  std::optional<std::string> expected_sha256;
  // No bytes moving in either direction for this long ends the exchange.
  std::chrono::milliseconds stall_limit{30'000};
  // From the last byte sent until the reply is read whole.
  std::chrono::milliseconds reply_limit{30'000};
};

// An upload reply is a short status text; anything longer is not read.
inline constexpr std::uint64_t kMaxUploadReplyBytes = 64 * 1024;

// Payload of the error for a file whose bytes no longer match the hash it was announced
// with: the caller leaves it unsynced so the next index and pass pick it up.
struct UploadContentChanged {};

// Payload of a "File upload failed: ..." error: the status the upload address answered, so
// a caller tells a refusal of the file from a passing fault without reading the text.
struct UploadFailed {
  int status = 0;
};

// The pool of connections (with DNS answers and TLS sessions) to upload hosts. Every copy of
// an ApiClient shares one; the connections close when the last user lets go of it.
class UploadConnections {
 public:
  // Never fails: a pool that cannot be set up only costs the reuse of connections.
  static std::shared_ptr<UploadConnections> create();
  ~UploadConnections();
  UploadConnections(const UploadConnections&) = delete;
  UploadConnections& operator=(const UploadConnections&) = delete;

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  UploadConnections();
  std::unique_ptr<Impl> impl_;
};

// `connections` may be null: the upload then uses a connection of its own.
support::Status upload_to_presigned(std::string_view upload_url, const std::filesystem::path& file_path,
                                    std::string_view hash, const UploadOptions& options = {},
                                    const UploadConnections* connections = nullptr);

}  // namespace kelvo_client::api::client
