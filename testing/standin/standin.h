// standin/standin.h - an in-process stand-in of the Kelvo service for tests and local trials.
//
// The stand-in answers every endpoint the client talks to over real loopback HTTP, keeps state
// like the hosted service (accounts, rotating tokens, stored files, structure versions, pages),
// serves the presigned upload addresses itself, records every request, and fails on demand.
//
//   kelvo::standin::StandIn service;                 // listens on 127.0.0.1, free port
//   auto tokens = service.create_account("a@b.test", "password123");
//   service.set_manifest_page_size(2);
//   service.inject_fault("POST", "/api/sync/batch", kelvo::standin::Fault::with_status(500,
//   "boom"));
//   ... point the client at service.base_url() ...
//   EXPECT_EQ(service.requests("POST", "/api/sync/batch").size(), 1u);
//
// Replies are written as plain JSON with the service's literal keys; nothing here shares record
// types with the client, so a key the client spells wrong fails a test instead of agreeing with
// itself.
//
// How it answers (what client tests can expect):
// - Success: 200 with {"success":true,"data":{...}} (sign-up: 201). Refusals of /api/ routes:
//   the status with error_body(text), i.e. {"success":false,"data":null,"error":text}; among them
//   401 "Unauthorized" (missing, unknown, expired or signed-out access token), 404 "Not found",
//   405 "Method not allowed", 415 "Content-Type must be application/json" (a body sent without
//   that type), 400 for a body that lacks the keys of its route.
// - Sign-in: 401 "Invalid credentials". Sign-up: 400 {"error":"weak_password","message":
//   "Password must be at least 8 characters"} (shorter than 8), 400 "invalid_email" (no "@"),
//   409 {"error":"email_exists",...}. Refresh: 401 "Invalid refresh token" (unknown, used,
//   signed out), 410 "Refresh token expired". Sign-out accepts an expired access token, ends
//   its whole session (access and refresh tokens) and answers {"success":true,"data":null}.
// - GET /api/status without an Authorization header: bare {"user_id":null,"connected":true,
//   "subdomain":null}.
// - Claims lower-case and trim the asked name; a name held by another account: 409.
//   Subdomain url: "https://<name>.kelvo.test"; custom domain url "https://<domain>".
// - Batch: "uploaded" (with "upload_url", "upload_id", "hash"), "unchanged" (stored hash equals
//   the announced one), "error" (with "error": fail_batch_path, or "Invalid operation"),
//   "deleted" for delete operations. Only the keys that go with a status are written.
// - Upload address "<base>/upload/<secret>": one successful PUT; refused with a text body:
//   400 with an Authorization header, 400 unless Content-Type is application/octet-stream,
//   403 when "x-amz-meta-sha256" is not the batch's hash, 400 when the bytes do not hash to it,
//   403 "AccessDenied: upload address already used" afterwards. Refused attempts do not use it up.
// - Manifest: files sorted by path; "cursor" null and "truncated" false on the last page; an
//   unknown cursor or one of another account: 400 "Invalid cursor".
// - Structure PUT with a base version other than the current one: 409 "Version conflict: base
//   version B, current version C"; otherwise the version goes up by one.
// - Build: 400 unless the body has "user_id" (the signed-in account's) and an object "root";
//   job ids "job_1", "job_2", ... The job is done before the reply: the site builder
//   (builder.h) renders the stored sources that the tree lists into site pages, HTML pages,
//   components, the plimb config and the chunk manifest, replacing what the previous build
//   made (documents saved or set under other paths stay). Reads of a page/component that is
//   not there: 404; no chunk manifest before the first build (or set_chunk_manifest): 404.
// - Publish: after a build, "files_published" counts the latest build's documents and
//   "files_deleted" those of the previous publication that it no longer has; before any
//   build, the stored files and 0.
// - Reverse map: computed from the last build (chunk elements whose HTML changed become
//   whole new source texts; other changed elements with an id become unmapped changes),
//   unless a test set the reply.
// - write-source with "expectedHash" not equal to the SHA-256 of the current content (the
//   text last written there, else the stored file's bytes; the empty text, not its hash,
//   for a file the service does not hold): 409. The text becomes the stored file too, so
//   the next build renders it.
//
// Threads: the HTTP server answers on its own worker threads; every public member may be called
// from any thread at any time. One mutex guards all state (accounts, tokens, files, journal,
// faults); it is never held while a fault's delay runs, while a request waits at a gate, or while
// a reply is being sent.

#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo::standin {

using Json = nlohmann::ordered_json;

// One request as it reached the stand-in.
struct RecordedRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // the raw query text after "?", as sent (not decoded); empty when none
  std::vector<std::pair<std::string, std::string>> headers;  // sorted by name
  std::string body;

  // First header of that name, compared without regard to letter case.
  std::optional<std::string> header(std::string_view name) const;
  // The decoded value of one query key ("path" of the page reads, "cursor" of the manifest).
  std::optional<std::string> query_value(std::string_view key) const;
  // The body parsed as JSON; none when it is empty or not JSON.
  std::optional<Json> json() const;
};

// Prints method, path, query, headers and body with the Authorization value and the secret of
// an upload address replaced by "<redacted>", so failing assertions never show a credential.
// gtest picks this up.
void PrintTo(const RecordedRequest& request, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const RecordedRequest& request);

// A token pair as the stand-in issued it.
struct IssuedTokens {
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_in = 0;  // seconds, as sent in "expires_in"
  std::uint64_t expires_at = 0;  // Unix seconds by the stand-in's clock
  std::string user_id;
};

// One file the service holds for an account.
struct StoredFile {
  std::string sha256;  // 64 lower-case hex digits
  std::int64_t size = 0;
  std::string bytes;  // may be empty when a test set only hash and size
  std::string content_type = "application/octet-stream";
  std::int64_t uploaded_at = 0;  // Unix seconds
};

// A file listed by GET /api/sync/html-pages or /api/sync/components; the text is what the
// single-document reads return.
struct StoredDocument {
  std::string content;
  std::optional<std::int64_t> modified_at;  // Unix seconds; none leaves "modifiedAt" null
};

// What the stand-in does with the next requests of one route instead of (or before) answering.
struct Fault {
  enum class Kind {
    Pass,          // answer normally (after `delay`)
    Status,        // reply `status` with `body`; the endpoint does not run
    Drop,          // close the connection without any reply; the endpoint does not run.
                   // NOTE: libcurl resends once when a reused connection dies silently;
                   // inject with count 2 to make such a client see the failure.
    Malformed,     // the endpoint runs; its reply body is cut in half (status 200, invalid JSON)
    Truncated,     // the endpoint runs; the full length is announced, half is sent, then close
    Unsuccessful,  // the endpoint runs; its envelope is sent with "success": false
    // A hostile service, made up on the fly (the endpoint does not run):
    EndlessPages,  // a manifest page of `entries` new files, "truncated": true, a fresh cursor
    LongList,      // a list reply ("files") of `entries` generated entries, of any size
  };
  Kind kind = Kind::Pass;
  std::chrono::milliseconds delay{0};  // slept before anything else, outside the state lock
  int status = 500;
  std::string body;
  std::string content_type = "application/json";
  std::optional<std::string> error;  // Unsuccessful: the envelope's "error"; none -> null
  std::size_t entries = 0;           // EndlessPages, LongList
  // After `delay`, the request waits at the gate of this name until the test opens it
  // (StandIn::open_gate), the stand-in stops, or kGateLimit passes; then the fault goes on as
  // its kind says. A test holds a reply this way for exactly as long as it needs, where a
  // delay would be a race against the machine's speed.
  std::optional<std::string> gate;
  static constexpr std::chrono::seconds kGateLimit{120};  // a safety net, not a timing

  static Fault with_status(int status, std::string body = {}, std::string content_type = "application/json");
  static Fault delayed(std::chrono::milliseconds delay);
  static Fault dropped();
  static Fault malformed();
  static Fault truncated();
  static Fault unsuccessful(std::optional<std::string> error = std::nullopt);
  // Inject with a count beyond what a client should ever ask for: every page says more follow.
  static Fault endless_pages(std::size_t entries_per_page);
  // Entries {"path":"/generated/<n>.html","size":<n>,"modifiedAt":1700000000}, about 60 bytes each.
  static Fault long_list(std::size_t entries);
  // A normal answer held at the gate; `.at_gate(name)` holds any other kind.
  static Fault gated(std::string gate);
  Fault at_gate(std::string gate) const;
};

struct Options {
  std::uint16_t port = 0;                     // 0: any free port
  std::uint64_t access_token_lifetime = 900;  // seconds
  std::size_t manifest_page_size = 1000;
  std::function<std::uint64_t()> now = {};  // Unix seconds; system clock when empty
  // Called after each request with method, path and status; upload addresses appear with
  // their secret part replaced, and no header or body is passed. Runs on a server thread.
  std::function<void(std::string_view method, std::string_view path, int status)> on_request = {};
  // Keeps the state in this folder (created when missing) and reads it back at start, so
  // accounts, sessions, files, structure, builds and pages survive a restart; none keeps
  // everything in memory. The state stays in memory as well; each request that is not a GET
  // writes the rows it changed to an SQLite database in the folder, before it is answered;
  // what the members set is written with the next request or at stop. Faults, the journal, pending upload addresses and
  // manifest cursors are not kept.
  std::optional<std::filesystem::path> data_dir = {};
};

class StandIn {
 public:
  // Listens on 127.0.0.1 and serves on background threads. A failure to bind aborts the process
  // with a message (tests use port 0, which cannot be taken); programs use start().
  // NOTE: sets SIGPIPE to ignored for the whole process, so that a client hanging up mid-reply
  // cannot kill it.
  explicit StandIn(Options options = {});
  static std::expected<std::unique_ptr<StandIn>, std::string> start(Options options = {});
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>", no trailing "/"
  // Blocks until stop() or destruction; for the program.
  void wait();
  void stop();

  // ---- Accounts and tokens ------------------------------------------------------------------
  // Creates an account as sign-up would (no password rule applied) and returns a fresh pair.
  IssuedTokens create_account(const std::string& email, const std::string& password);
  // A new session for an existing account, as sign-in would give. Aborts on an unknown email.
  IssuedTokens issue_tokens(const std::string& email);
  std::optional<std::string> user_id(const std::string& email) const;
  bool has_account(const std::string& email) const;
  // Lifetime of access tokens issued from now on (sign-in, sign-up, refresh).
  void set_access_token_lifetime(std::uint64_t seconds);
  // Every access token of the account is refused (401) from now on; refresh tokens stay valid.
  void expire_access_tokens(const std::string& email);
  // Refreshing with any current refresh token of the account answers 410.
  void expire_refresh_tokens(const std::string& email);
  // Whether an access or refresh token is currently accepted.
  bool access_token_valid(const std::string& access_token) const;
  bool refresh_token_valid(const std::string& refresh_token) const;
  // Token replies use "accessToken", "refreshToken", "expiresIn", "userId" instead of snake case.
  void use_camel_case_token_keys(bool on);
  // Token replies leave out "expires_in" / "user_id" (the client must default them).
  void omit_expires_in(bool on);
  void omit_user_id(bool on);
  // GET /api/status answers "user_id": null (a session the service cannot place).
  void hide_user_id_in_status(bool on);

  // ---- Domains ------------------------------------------------------------------------------
  std::optional<std::string> subdomain(const std::string& email) const;
  void set_subdomain(const std::string& email, std::optional<std::string> subdomain);
  std::optional<std::string> custom_domain(const std::string& email) const;
  void set_custom_domain(const std::string& email, std::optional<std::string> domain, std::string status = "pending");
  static constexpr std::string_view cname_target = "sites.kelvo.test";

  // ---- Stored files, batch and uploads -------------------------------------------------------
  std::map<std::string, StoredFile> files(const std::string& email) const;  // by service path
  // The same without the bytes, for listing a large folder.
  std::map<std::string, StoredFile> file_records(const std::string& email) const;
  // One stored file, none when the service holds nothing under that path.
  std::optional<StoredFile> file(const std::string& email, const std::string& path) const;
  void set_files(const std::string& email, std::map<std::string, StoredFile> files);
  // Stores the bytes under the path with their SHA-256 and size.
  void put_file(const std::string& email, const std::string& path, std::string bytes);
  // The batch answers "error" with this text for a put of that path (until cleared).
  void fail_batch_path(const std::string& path, std::string error);
  // Every upload address the batch hands out for that path from now on answers this status
  // and body to every PUT (until cleared).
  void refuse_path_uploads(const std::string& path, int status, std::string body);
  // Clears both kinds of per-path faults above.
  void clear_batch_failures();
  // The upload address answers this status and body to every PUT (the address is taken whole,
  // as the batch returned it in "upload_url").
  void refuse_upload(const std::string& upload_url, int status = 403, std::string body = "Request has expired");
  // Upload addresses handed out and not yet used.
  std::size_t pending_uploads() const;
  void set_manifest_page_size(std::size_t size);

  // ---- Project structure ---------------------------------------------------------------------
  // Version 0 means the service holds none (then an empty document is served).
  void set_project_structure(const std::string& email, Json structure, std::int64_t version);
  std::optional<Json> project_structure(const std::string& email) const;
  std::int64_t project_structure_version(const std::string& email) const;

  // ---- Builds and publishing ----------------------------------------------------------------
  // Bodies of POST /api/sync/build in arrival order, parsed (the raw text is in the journal).
  std::vector<Json> build_requests(const std::string& email) const;
  std::size_t publish_count(const std::string& email) const;
  // Overrides the "data" of the publish reply; none restores the computed reply.
  void set_publish_reply(const std::string& email, std::optional<Json> data);

  // ---- Chunk manifest, pages, components, plimb config --------------------------------------
  // The "manifest" object sent as is; none makes GET /api/sync/chunk-manifest answer 404.
  void set_chunk_manifest(const std::string& email, std::optional<Json> manifest);
  std::optional<Json> chunk_manifest(const std::string& email) const;
  std::optional<std::string> plimb_config(const std::string& email) const;
  void set_html_pages(const std::string& email, std::map<std::string, StoredDocument> pages);
  std::map<std::string, StoredDocument> html_pages(const std::string& email) const;
  void set_site_pages(const std::string& email, std::map<std::string, StoredDocument> pages);
  std::map<std::string, StoredDocument> site_pages(const std::string& email) const;
  void set_components(const std::string& email, std::map<std::string, StoredDocument> components);
  std::map<std::string, StoredDocument> components(const std::string& email) const;
  // None makes GET /api/sync/plimb-config answer 404.
  void set_plimb_config(const std::string& email, std::optional<std::string> content);
  // Number of baseline files that delete-baseline reports and removes.
  void set_baseline_count(const std::string& email, std::uint64_t count);

  // ---- Reverse map and source writing --------------------------------------------------------
  // The "data" of every reverse-map reply from now on, in place of the computed one.
  void set_reverse_map_reply(const std::string& email, Json data);
  // Source files written by write-source (path -> content); also what "expectedHash" is
  // checked against (SHA-256 hex of the current content; a mismatch answers 409).
  std::map<std::string, std::string> sources(const std::string& email) const;
  void set_sources(const std::string& email, std::map<std::string, std::string> sources);

  // ---- Faults ---------------------------------------------------------------------------------
  // The next `count` requests of method + path get the fault. A path ending in "*" matches by
  // prefix (e.g. "/upload/*"). Faults of one route queue up in order of injection.
  void inject_fault(std::string method, std::string path, Fault fault, std::size_t count = 1);
  void clear_faults();
  // Faults injected but not yet spent.
  std::size_t pending_faults() const;
  // Lets every request held at the gate go on, and every later one pass it at once.
  void open_gate(const std::string& gate);
  // Number of requests that have reached the gate (held or let through) so far.
  std::size_t gate_arrivals(const std::string& gate) const;
  // Blocks until `count` requests have reached the gate; false when `limit` passed first.
  bool wait_at_gate(const std::string& gate, std::size_t count = 1,
                    std::chrono::milliseconds limit = Fault::kGateLimit) const;

  // ---- Journal --------------------------------------------------------------------------------
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  explicit StandIn(std::unique_ptr<Impl> impl);
};

// SHA-256 of the bytes as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// The body of a refusal: {"success":false,"data":null,"error":<error>}, compact.
std::string error_body(std::string_view error);

}  // namespace kelvo::standin
