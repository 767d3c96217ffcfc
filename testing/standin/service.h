// standin/service.h - the inside of the stand-in: its state, the reply helpers and the one
// class whose members answer the routes. Private to testing/standin; tests use standin.h.
//
// The members are defined by concern, one file each, as the hosted service is cut up:
//   accounts.cpp   sign-in, sign-up, tokens, status, subdomain and custom domain
//   files.cpp      batch, presigned uploads, deletion, the file manifest
//   structure.cpp  the project structure document
//   pages.cpp      build, publish, chunk manifest, pages, components, reverse map, sources
//   builder.cpp    the site builder that a build request runs (builder.h)
//   reverse_map.cpp  edited page HTML mapped back to source updates
//   server.cpp     the route table, the HTTP loop, faults and the journal
//   store.cpp      the state folder of --data
//   wire.cpp       reply envelopes, request records, hashing
//
// Threads: `StandIn::Impl::mutex` guards every field below it; each route handler runs with
// it held (dispatch takes it), so handlers never lock again. It is never held across a
// fault's delay, a wait at a gate, or while a reply is being written.

#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "standin/standin.h"

namespace kelvo::standin {

inline constexpr std::string_view kUploadPrefix = "/upload/";
inline constexpr std::string_view kSiteDomain = "kelvo.test";

std::string lower(std::string_view text);
bool iequals(std::string_view a, std::string_view b);
std::string trim(std::string_view text);
// Only %XX escapes are decoded: a "+" stays a "+", so a client that encodes a blank as "+"
// shows up as a wrong path rather than being quietly forgiven.
std::string percent_decode(std::string_view text);
// Compact JSON; bytes that are not UTF-8 become U+FFFD instead of throwing.
std::string dump(const Json& value);
Json optional_text(const std::optional<std::string>& value);
std::optional<std::string> text_field(const Json& object, const char* key);
std::string iso_time(std::uint64_t unix_seconds);
std::string content_type_for(std::string_view path);
bool route_matches(std::string_view pattern, std::string_view path);
[[noreturn]] void die(const std::string& message);

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

// The reply of an EndlessPages or LongList fault, written straight as text: a list of
// millions of entries must not cost the stand-in a JSON tree of them.
Reply generated_reply(const Fault& fault);

Reply ok(Json data);
Reply failure(int status, std::string_view error);
Reply bare(int status, const Json& body);
Reply text(int status, std::string body);

struct AccessToken {
  std::string email;
  std::uint64_t chain = 0;
  std::uint64_t expires_at = 0;
  bool revoked = false;
  bool expired = false;  // forced by expire_access_tokens
};

enum class RefreshState { Valid, Used, Revoked, Expired };

struct RefreshToken {
  std::string email;
  std::uint64_t chain = 0;
  RefreshState state = RefreshState::Valid;
};

struct Upload {
  std::string email;
  std::string path;
  std::string hash;
  bool used = false;
  std::optional<std::pair<int, std::string>> refusal;
};

struct Cursor {
  std::string email;
  std::size_t offset = 0;
};

// Tokens and passwords are kept (and stored with --data) only as digests, so the state
// folder holds no credential that would sign anyone in.
inline constexpr int kPasswordRounds = 10000;
// The key of an access or refresh token in the token maps: its SHA-256.
std::string token_key(std::string_view token);
// PBKDF2-HMAC-SHA256 of the password with the account's salt, as hex.
std::string password_digest(std::string_view password, std::string_view salt);

struct Account {
  std::string email;
  std::string password_salt;
  std::string password_digest;
  std::string user_id;
  std::optional<std::string> subdomain;
  std::optional<std::string> custom_domain;
  std::string custom_domain_status = "pending";
  std::map<std::string, StoredFile> files;
  Json structure;
  std::int64_t structure_version = 0;
  std::int64_t structure_updated_at = 0;
  std::vector<Json> builds;
  std::optional<std::string> last_build_id;
  std::optional<std::uint64_t> last_build_at;
  std::size_t publishes = 0;
  std::optional<Json> publish_reply;
  std::optional<Json> chunk_manifest;
  std::map<std::string, StoredDocument> html_pages;
  std::map<std::string, StoredDocument> site_pages;
  std::map<std::string, StoredDocument> components;
  std::optional<std::string> plimb_config;
  std::uint64_t baseline = 0;
  std::optional<Json> reverse_map_reply;  // set by a test; none: computed from the build
  std::map<std::string, std::string> sources;
  // What the builder made last, so a rebuild replaces exactly that and publish can count.
  std::uint32_t site_builds = 0;
  std::set<std::string> built_site_pages;
  std::set<std::string> built_html_pages;
  std::set<std::string> built_components;
  std::set<std::string> published;  // "<namespace>:<path>" of the last publication
};

struct Gate {
  bool open = false;
  std::size_t arrivals = 0;
};

struct FaultEntry {
  std::string method;
  std::string path;
  Fault fault;
  std::size_t remaining = 0;
};

Json empty_structure();
// "/" + the path without its leading "/"s: the stored file of a page's or chunk's source.
std::string service_path(std::string_view path);
// The current text of a source as write-source and the reverse map see it: the last text
// written there, else the stored file's bytes; none when the service holds neither.
std::optional<std::string> source_text(const Account& account, const std::string& path);
Json empty_reverse_map();

// What requests and members changed since the state folder was last written (only kept with
// Options::data_dir), so that a write touches those rows alone.
struct Changes {
  // Every account's record, build requests and the token tables: for requests that may
  // change any of them, and at stop for what the members set.
  bool records = false;
  // Every account's documents and sources: after a build or a bulk deletion.
  bool all_documents = false;
  std::set<std::pair<std::string, std::string>> files;       // (email, service path)
  std::set<std::string> file_lists;                          // email: every file of the account
  std::set<std::pair<std::string, std::string>> html_pages;  // (email, path)
  std::set<std::pair<std::string, std::string>> site_pages;  // (email, path)
  std::set<std::pair<std::string, std::string>> sources;     // (email, path)
};

// The state folder's database (store.cpp); opened by load_state().
class StateStore;
struct CloseStateStore {
  void operator()(StateStore* store) const;
};

struct StandIn::Impl {
  Options options;
  httplib::Server server;
  std::thread thread;
  int port = 0;

  // Guards everything below. Never held across a delay or while a reply is written.
  mutable std::mutex mutex;
  // Ends delays and gate waits early on stop; also signals gates opened and reached.
  mutable std::condition_variable wake;
  bool stopping = false;
  std::map<std::string, Account> accounts;             // by email
  std::map<std::string, AccessToken> access_tokens;    // by token_key()
  std::map<std::string, RefreshToken> refresh_tokens;  // by token_key()
  std::map<std::string, Upload> uploads;               // by secret of the address
  std::map<std::string, Cursor> cursors;
  std::map<std::string, std::string> batch_failures;                   // path -> error text
  std::map<std::string, std::pair<int, std::string>> upload_refusals;  // path -> status, body
  std::deque<FaultEntry> faults;
  std::map<std::string, Gate> gates;  // by name; made when first reached or opened
  std::vector<RecordedRequest> journal;
  std::uint64_t lifetime = 900;
  std::size_t page_size = 1000;
  bool camel_tokens = false;
  bool omit_expires_in = false;
  bool omit_user_id = false;
  bool hide_user_id = false;
  std::mt19937_64 random{std::random_device{}()};
  std::uint64_t next_chain = 1;
  std::uint64_t next_job = 1;
  std::uint64_t next_upload = 1;

  Changes changes;
  std::unique_ptr<StateStore, CloseStateStore> store;  // with Options::data_dir

  using Handler = Reply (Impl::*)(const RecordedRequest&);
  std::map<std::pair<std::string, std::string>, Handler> routes;

  explicit Impl(Options opts);

  std::uint64_t now() const;
  std::string base_url() const;
  std::string random_hex(std::size_t bytes);
  Account& account_or_die(const std::string& email);
  const Account& account_or_die(const std::string& email) const;

  // ---- accounts.cpp ----
  IssuedTokens issue(const Account& account, std::uint64_t chain);
  Account& create(const std::string& email, const std::string& password);
  Json token_payload(const IssuedTokens& tokens) const;
  bool access_valid(const std::string& token) const;
  static std::optional<std::string> bearer(const RecordedRequest& request);
  // The signed-in account of an authenticated request, or none with a 401 in `refusal`.
  Account* authenticate(const RecordedRequest& request, Reply& refusal);
  Reply login(const RecordedRequest& request);
  Reply signup(const RecordedRequest& request);
  Reply refresh(const RecordedRequest& request);
  Reply logout(const RecordedRequest& request);
  Reply status(const RecordedRequest& request);
  static std::string site_url(const std::string& subdomain);
  Json custom_domain_record(const Account& account) const;
  Reply get_subdomain(const RecordedRequest& request);
  static bool valid_subdomain(const std::string& name);
  Reply claim_subdomain(const RecordedRequest& request);
  Reply get_custom_domain(const RecordedRequest& request);
  Reply claim_custom_domain(const RecordedRequest& request);

  // ---- files.cpp ----
  Reply batch(const RecordedRequest& request);
  Reply upload(const RecordedRequest& request);
  Reply delete_file(const RecordedRequest& request);
  Reply manifest(const RecordedRequest& request);

  // ---- structure.cpp ----
  Json structure_record(const Account& account) const;
  Reply get_structure(const RecordedRequest& request);
  Reply put_structure(const RecordedRequest& request);

  // ---- pages.cpp ----
  // Renders the account's stored sources into its pages, components and chunk manifest.
  void run_builder(Account& account, const Json& root, const std::string& build_id);
  Json computed_reverse_map(const Account& account, const std::string& output_path, const std::string& html) const;
  Reply build(const RecordedRequest& request);
  Reply publish(const RecordedRequest& request);
  Reply chunk_manifest(const RecordedRequest& request);
  Reply save_page(const RecordedRequest& request, std::map<std::string, StoredDocument> Account::*pages);
  Reply save_html_page(const RecordedRequest& r);
  Reply save_site_page(const RecordedRequest& r);
  Reply read_document(const RecordedRequest& request, std::map<std::string, StoredDocument> Account::*documents,
                      const char* key, std::string_view missing);
  Reply get_html_page(const RecordedRequest& r);
  Reply get_site_page(const RecordedRequest& r);
  Reply get_component(const RecordedRequest& r);
  Reply get_plimb_config(const RecordedRequest& request);
  Reply list_documents(const RecordedRequest& request, std::map<std::string, StoredDocument> Account::*documents);
  Reply list_html_pages(const RecordedRequest& r);
  Reply list_components(const RecordedRequest& r);
  Reply reverse_map(const RecordedRequest& request);
  Reply write_source(const RecordedRequest& request);
  Reply deleted_count(std::uint64_t count);
  Reply clear_documents(const RecordedRequest& request, std::map<std::string, StoredDocument> Account::*documents);
  Reply delete_components(const RecordedRequest& r);
  Reply delete_plimb_pages(const RecordedRequest& r);
  Reply delete_site_pages(const RecordedRequest& r);
  Reply delete_baseline(const RecordedRequest& request);

  // ---- store.cpp (only with Options::data_dir) ----
  // Creates the folder, opens its database and reads the state; an error text when it cannot.
  std::optional<std::string> load_state();
  // Writes what `changes` names in one transaction and clears it; a failure is reported on
  // standard error and serving goes on. Nothing without a state folder.
  void save_state();
  // Marks a change for the next save_state(); nothing without a state folder.
  void changed_file(const std::string& email, const std::string& path);
  void changed_files(const std::string& email);
  void changed_page(std::map<std::string, StoredDocument> Account::*pages, const std::string& email,
                    const std::string& path);
  void changed_source(const std::string& email, const std::string& path);
  void changed_documents();

  // ---- server.cpp ----
  void add_routes();
  Reply dispatch(const RecordedRequest& request);
  // Marks what a request to this route (not a read) may have changed, beyond what its
  // handler marked itself.
  void note_changes(const std::string& path);
  static RecordedRequest record(const httplib::Request& req);
  std::optional<Fault> take_fault(const RecordedRequest& request);
  static void make_unsuccessful(Reply& reply, const std::optional<std::string>& error);
  void serve(const httplib::Request& req, httplib::Response& res);
  static void drop(const httplib::Request& req);
  void report(const RecordedRequest& request, int status) const;
};

}  // namespace kelvo::standin
