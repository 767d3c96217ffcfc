// api/sync_records.h - the request and reply records of the service's sync endpoints.
//
//   BatchRequest req{{BatchOp::put("0", "/docs/a.md", 12, hash)}};
//   Result<std::string> body = support::json::to_string(req);
//   // {"operations":[{"op":"put","id":"0","path":"/docs/a.md","size":12,"hash":"..."}]}
//
// Every record goes through the shared JSON layer: keys match exactly, unknown keys are
// skipped, and a record may arrive as an array of its values in declaration order. Only
// BatchResult (after "status") and ManifestResponse (after "files") may end such an array
// early; every other array form needs all its values. Request records are written compactly
// with their keys in declaration order.
//
// Two reply records share the wire name "DeleteResponse" (the single-file deletion and the
// bulk deletions); they are FileDeleteResponse and BulkDeleteResponse here.
//
// Plain values; no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "structure/project_structure.h"
#include "api/limits.h"
#include "support/json.h"

namespace kelvo_client::api::client {

// ---------------------------------------------------------------------------------------
// Batch upload

// One operation of a batch request. A put is written "op", "id", "path", "size", "hash";
// a delete "op", "id", "path". Every key of its kind is always written.
struct BatchOp {
  // Codec<BatchOp>::write switches on this without a default branch, so a new kind needs a case
  // there; without one it would be written as an empty object.
  enum class Kind : std::uint8_t { Put, Delete };

  // A default-built operation is a Put with empty texts; the two factories below fill in what each
  // kind needs.
  Kind kind = Kind::Put;
  std::string id;
  std::string path;       // the service path: "/" + index key
  std::int64_t size = 0;  // Put only
  std::string hash;       // Put only: SHA-256, 64 lower-case hex digits

  // Takes the strings by value and moves them in, so a caller that passes temporaries pays for no
  // copy. The hash is stored as given; its form is not checked here.
  static BatchOp put(std::string id, std::string path, std::int64_t size, std::string hash) {
    return BatchOp{Kind::Put, std::move(id), std::move(path), size, std::move(hash)};
  }
  // Sets size to 0 and leaves hash empty. Neither is sent: remove("1", "/docs/a.md") is written as
  // {"op":"delete","id":"1","path":"/docs/a.md"}.
  static BatchOp remove(std::string id, std::string path) {
    return BatchOp{Kind::Delete, std::move(id), std::move(path), 0, {}};
  }

  // Compares all five members, also size and hash of a Delete, so two deletes that are written
  // alike still differ if those members were set by hand.
  friend bool operator==(const BatchOp&, const BatchOp&) = default;
};

struct BatchRequest {
  // No limit is set on this list, but BatchResponse takes at most 100000 results, so a larger
  // group answered with one result per operation would fail on its reply.
  std::vector<BatchOp> operations;

  static constexpr std::string_view kJsonName = "BatchRequest";
  // The tuple ties each wire key to a member. Its order is part of the format: it is the order in
  // which keys are written and in which the values of an array form are matched, so a new field
  // must not be slipped in between without thought for both.
  static constexpr auto json_fields() {
    namespace j = support::json;
    return std::tuple{j::required("operations", &BatchRequest::operations)};
  }
};

// One operation's result. With "uploaded" the service sends `upload_url` (a presigned
// address: never log it) and the `hash` to send with the bytes.
struct BatchResult {
  std::string id;
  std::string path;
  // Kept as text, so a status word the client does not know still parses; acting on it is left to
  // the caller.
  std::string status;
  // Test it before use: a result with status "uploaded" and no address still parses, since nothing
  // ties the two fields together here.
  std::optional<std::string> upload_url;
  std::optional<std::string> upload_id;
  std::optional<std::string> hash;
  std::optional<std::string> error;

  friend bool operator==(const BatchResult&, const BatchResult&) = default;

  static constexpr std::string_view kJsonName = "BatchResult";
  static constexpr auto json_fields() {
    namespace j = support::json;
    // The array form may stop anywhere after the third value: ["0","/docs/a.md","unchanged"]
    // parses and leaves the four optional members empty. An array of two values fails, as "status"
    // is required.
    return std::tuple{j::required("id", &BatchResult::id),
                      j::required("path", &BatchResult::path),
                      j::required("status", &BatchResult::status),
                      j::optional("upload_url", &BatchResult::upload_url).may_be_missing_at_end(),
                      j::optional("upload_id", &BatchResult::upload_id).may_be_missing_at_end(),
                      j::optional("hash", &BatchResult::hash).may_be_missing_at_end(),
                      j::optional("error", &BatchResult::error).may_be_missing_at_end()};
  }
};

// Totals as the service reports them; this record does not compare them with the results they
// arrive with.
struct BatchStats {
  std::uint32_t uploaded = 0;
  std::uint32_t unchanged = 0;
  std::uint32_t deleted = 0;
  std::uint32_t errors = 0;

  friend bool operator==(const BatchStats&, const BatchStats&) = default;

  static constexpr std::string_view kJsonName = "BatchStats";
  static constexpr auto json_fields() {
    namespace j = support::json;
    // A count of zero must be sent as 0: an object without "errors" is a malformed reply, not one
    // without errors. The zero defaults above only serve records built in code.
    return std::tuple{j::required("uploaded", &BatchStats::uploaded), j::required("unchanged", &BatchStats::unchanged),
                      j::required("deleted", &BatchStats::deleted), j::required("errors", &BatchStats::errors)};
  }
};

struct BatchResponse {
  std::vector<BatchResult> results;
  BatchStats stats;

  static constexpr std::string_view kJsonName = "BatchResponse";
  static constexpr auto json_fields() {
    namespace j = support::json;
    // The limit covers the results of one reply: 100000 are accepted, and the next one fails the
    // parse. ApiClient::batch then adds the name "Batch reply" to the error.
    return std::tuple{j::required("results", &BatchResponse::results).at_most(kMaxListEntries),
                      j::required("stats", &BatchResponse::stats)};
  }
};

// ---------------------------------------------------------------------------------------
// Remote deletion and the file manifest

struct DeleteRequest {
  // Travels in a JSON body, so it is sent unescaped by encode_query_value, unlike the path of a
  // page read.
  std::string path;

  static constexpr std::string_view kJsonName = "DeleteRequest";
  static constexpr auto json_fields() {
    namespace j = support::json;
    return std::tuple{j::required("path", &DeleteRequest::path)};
  }
};

// Reply of the single-file deletion; both values are read and dropped.
struct FileDeleteResponse {
  std::string status;
  std::string key;

  static constexpr std::string_view kJsonName = "DeleteResponse";
  static constexpr auto json_fields() {
    namespace j = support::json;
    // Both keys are required although their values are dropped: a reply that lacks one makes
    // delete_file return an error.
    return std::tuple{j::required("status", &FileDeleteResponse::status), j::required("key", &FileDeleteResponse::key)};
  }
};

struct ManifestEntry {
  std::string path;
  std::int64_t size = 0;
  // None means that the service gave no hash, which a comparison must keep apart from a hash that
  // differs.
  std::optional<std::string> sha256;
  std::optional<std::int64_t> uploaded_at;
  std::optional<std::string> content_type;

  friend bool operator==(const ManifestEntry&, const ManifestEntry&) = default;

  static constexpr std::string_view kJsonName = "ManifestEntry";
  static constexpr auto json_fields() {
    namespace j = support::json;
    // "uploadedAt" and "contentType" are camel case, unlike the keys of BatchResult. Keys match
    // exactly and these are optional, so a misspelt one would raise no error: the member would
    // just stay empty for every entry.
    return std::tuple{j::required("path", &ManifestEntry::path), j::required("size", &ManifestEntry::size),
                      j::optional("sha256", &ManifestEntry::sha256),
                      j::optional("uploadedAt", &ManifestEntry::uploaded_at),
                      j::optional("contentType", &ManifestEntry::content_type)};
  }
};

// One page of the manifest. `cursor` is opaque: passed back unchanged for the next page.
struct ManifestResponse {
  // get_full_manifest moves the entries out of here into its own list, so a page is used up once
  // it has been added.
  std::vector<ManifestEntry> files;
  // Looked at by get_full_manifest only while `truncated` is true. It must then be present and
  // differ from the cursors of all earlier pages, or the fetch fails; on the last page it is
  // ignored.
  std::optional<std::string> cursor;
  // True means that more pages follow. The default false makes a page that does not mention it the
  // last one.
  bool truncated = false;

  static constexpr std::string_view kJsonName = "ManifestResponse";
  static constexpr auto json_fields() {
    namespace j = support::json;
    // This limit holds for one page; get_full_manifest applies the same number to the sum. With
    // 600000 entries already held, a page of 400000 still fits and one of 400001 fails, though it
    // passed here.
    return std::tuple{j::required("files", &ManifestResponse::files).at_most(kMaxManifestEntries),
                      j::optional("cursor", &ManifestResponse::cursor).may_be_missing_at_end(),
                      j::defaulted("truncated", &ManifestResponse::truncated).may_be_missing_at_end()};
  }
};

// ---------------------------------------------------------------------------------------
// Project structure

struct ProjectStructureUpdateRequest {
  // The request owns its document: update_project_structure fills it with a clone, so the caller's
  // structure stays untouched.
  structure::ProjectStructure structure;
  // The version the edit started from. If the service has moved on it answers 409, which
  // update_project_structure turns into the stale-base error instead of overwriting the newer
  // copy.
  std::int64_t base_version = 0;

  static constexpr std::string_view kJsonName = "ProjectStructureUpdateRequest";
  static constexpr auto json_fields() {
    namespace j = support::json;
    return std::tuple{j::required("structure", &ProjectStructureUpdateRequest::structure),
                      j::required("baseVersion", &ProjectStructureUpdateRequest::base_version)};
  }
};

// The service's copy; `version` 0 means the service holds none yet.
struct ProjectStructureResponse {
  structure::ProjectStructure structure;
  // After a successful update this is the new version, and so the base to give with the next
  // update; keeping the old number would make that one stale.
  std::int64_t version = 0;
  std::int64_t updated_at = 0;  // carried, not interpreted

  static constexpr std::string_view kJsonName = "ProjectStructureResponse";
  static constexpr auto json_fields() {
    namespace j = support::json;
    // "structure" is required even at version 0, so a service that holds no document yet must
    // still send one that parses.
    return std::tuple{j::required("structure", &ProjectStructureResponse::structure),
                      j::required("version", &ProjectStructureResponse::version),
                      j::required("updatedAt", &ProjectStructureResponse::updated_at)};
  }
};

// ---------------------------------------------------------------------------------------
// Build and publish

struct VornelTriggerResponse {
  std::string job_id;

  static constexpr std::string_view kJsonName = "VornelTriggerResponse";
  static constexpr auto json_fields() {
    namespace j = support::json;
    // Required, so a successful reply always brings a "job_id", though the text itself may be
    // empty.
    return std::tuple{j::required("job_id", &VornelTriggerResponse::job_id)};
  }
};

struct PublishResponse {
  // Held as text and not parsed, so a change in the time format cannot fail the reply.
  std::string published_at;  // as the service writes it
  std::int64_t files_published = 0;
  std::int64_t files_deleted = 0;
  // This and `built_at` are separate optionals: one may be set without the other, so test each on
  // its own.
  std::optional<std::string> build_id;
  std::optional<std::string> built_at;

  friend bool operator==(const PublishResponse&, const PublishResponse&) = default;

  static constexpr std::string_view kJsonName = "PublishResponse";
  static constexpr auto json_fields() {
    namespace j = support::json;
    // The keys here are snake case, as in BatchResult, while the manifest and structure records
    // use camel case. Follow the service's spelling for each record when adding a field.
    return std::tuple{j::required("published_at", &PublishResponse::published_at),
                      j::required("files_published", &PublishResponse::files_published),
                      j::required("files_deleted", &PublishResponse::files_deleted),
                      j::optional("build_id", &PublishResponse::build_id),
                      j::optional("built_at", &PublishResponse::built_at)};
  }
};

// ---------------------------------------------------------------------------------------
// Page saves

struct SaveHtmlPageRequest {
  std::string path;
  // The whole page text, copied in by save_html_page; no size limit is set on it here.
  std::string html;

  static constexpr std::string_view kJsonName = "SaveHtmlPageRequest";
  static constexpr auto json_fields() {
    namespace j = support::json;
    return std::tuple{j::required("path", &SaveHtmlPageRequest::path), j::required("html", &SaveHtmlPageRequest::html)};
  }
};

// Has the same two keys as SaveHtmlPageRequest. Only the address it is posted to tells the service
// which kind of page is meant.
struct SaveSitePageRequest {
  std::string path;
  std::string html;

  static constexpr std::string_view kJsonName = "SaveSitePageRequest";
  static constexpr auto json_fields() {
    namespace j = support::json;
    return std::tuple{j::required("path", &SaveSitePageRequest::path), j::required("html", &SaveSitePageRequest::html)};
  }
};

// Reply of both page saves; read, then dropped unlooked-at.
struct SaveResponse {
  std::string path;
  // A false value here does not fail the save: save_html_page and save_site_page return success
  // whenever the envelope and this record can be read.
  bool saved = false;

  static constexpr std::string_view kJsonName = "SaveResponse";
  static constexpr auto json_fields() {
    namespace j = support::json;
    return std::tuple{j::required("path", &SaveResponse::path), j::required("saved", &SaveResponse::saved)};
  }
};

// ---------------------------------------------------------------------------------------
// Page, component and plimb-config reads

struct HtmlPageContentResponse {
  // An empty string is a valid page; only a missing or wrongly typed "html" fails the read.
  std::string html;

  static constexpr std::string_view kJsonName = "HtmlPageContentResponse";
  static constexpr auto json_fields() {
    namespace j = support::json;
    return std::tuple{j::required("html", &HtmlPageContentResponse::html)};
  }
};

struct SitePageContentResponse {
  // Moved out to the caller by get_site_page, which makes the record a mere carrier for one
  // string.
  std::string html;

  static constexpr std::string_view kJsonName = "SitePageContentResponse";
  static constexpr auto json_fields() {
    namespace j = support::json;
    return std::tuple{j::required("html", &SitePageContentResponse::html)};
  }
};

struct ComponentContentResponse {
  std::string content;

  static constexpr std::string_view kJsonName = "ComponentContentResponse";
  static constexpr auto json_fields() {
    namespace j = support::json;
    // The key is "content": a reply that sends the text under "html" fails, because that key is
    // skipped as unknown and the required one is then missing.
    return std::tuple{j::required("content", &ComponentContentResponse::content)};
  }
};

struct PlimbConfigResponse {
  // Text as sent; its own syntax is not examined when the reply is parsed, so a broken
  // configuration shows up only where it is used.
  std::string content;

  static constexpr std::string_view kJsonName = "PlimbConfigResponse";
  static constexpr auto json_fields() {
    namespace j = support::json;
    return std::tuple{j::required("content", &PlimbConfigResponse::content)};
  }
};

// One file of the component list.
struct ComponentEntry {
  std::string path;
  std::int64_t size = 0;
  // None when the service gives no time; do not read that as 0, which would be the start of 1970.
  std::optional<std::int64_t> modified_at;  // Unix seconds

  friend bool operator==(const ComponentEntry&, const ComponentEntry&) = default;

  static constexpr std::string_view kJsonName = "ComponentEntry";
  static constexpr auto json_fields() {
    namespace j = support::json;
    // An entry without "modifiedAt" is accepted, but one without "path" or "size" fails the whole
    // list, not just that entry.
    return std::tuple{j::required("path", &ComponentEntry::path), j::required("size", &ComponentEntry::size),
                      j::optional("modifiedAt", &ComponentEntry::modified_at)};
  }
};

// One file of the HTML page list (the service's plimb pages).
struct PlimbPageEntry {
  std::string path;
  std::int64_t size = 0;
  std::optional<std::int64_t> modified_at;  // Unix seconds

  friend bool operator==(const PlimbPageEntry&, const PlimbPageEntry&) = default;

  static constexpr std::string_view kJsonName = "PlimbPageEntry";
  static constexpr auto json_fields() {
    namespace j = support::json;
    return std::tuple{j::required("path", &PlimbPageEntry::path), j::required("size", &PlimbPageEntry::size),
                      j::optional("modifiedAt", &PlimbPageEntry::modified_at)};
  }
};

struct ComponentsResponse {
  std::vector<ComponentEntry> files;

  static constexpr std::string_view kJsonName = "ComponentsResponse";
  static constexpr auto json_fields() {
    namespace j = support::json;
    // At most 100000 entries. get_components wraps the parse in name_list_limit, so an overlong
    // reply is reported as "Component list".
    return std::tuple{j::required("files", &ComponentsResponse::files).at_most(kMaxListEntries)};
  }
};

struct PlimbPagesResponse {
  // May be empty: the key is required, its entries are not.
  std::vector<PlimbPageEntry> files;

  static constexpr std::string_view kJsonName = "PlimbPagesResponse";
  static constexpr auto json_fields() {
    namespace j = support::json;
    // Shares its key and its limit with ComponentsResponse, so only the name given by
    // get_html_pages tells the two apart in a limit error.
    return std::tuple{j::required("files", &PlimbPagesResponse::files).at_most(kMaxListEntries)};
  }
};

// ---------------------------------------------------------------------------------------
// Reverse mapping and source writing

struct ReverseMapRequest {
  // Says which output page the edited `html` belongs to; reverse_map_html passes both on
  // unchanged.
  std::string output_path;
  std::string html;

  static constexpr std::string_view kJsonName = "ReverseMapRequest";
  static constexpr auto json_fields() {
    namespace j = support::json;
    return std::tuple{j::required("outputPath", &ReverseMapRequest::output_path),
                      j::required("html", &ReverseMapRequest::html)};
  }
};

struct SourceUpdate {
  std::string path;
  std::string content;
  // Required, so each update names the hash it is based on. The client stores the text without
  // checking its form.
  std::string original_hash;

  friend bool operator==(const SourceUpdate&, const SourceUpdate&) = default;

  static constexpr std::string_view kJsonName = "SourceUpdate";
  static constexpr auto json_fields() {
    namespace j = support::json;
    // All three values are strings, so swapping two lines of this tuple would still compile and an
    // array form would then silently put the content into the path.
    return std::tuple{j::required("path", &SourceUpdate::path), j::required("content", &SourceUpdate::content),
                      j::required("originalHash", &SourceUpdate::original_hash)};
  }
};

// An edit the service could not trace to a source. It arrives beside the updates in a successful
// reply, so a caller that reads only `source_updates` would lose it without an error.
struct UnmappedChange {
  std::string selector;
  // Free text as far as this record goes: a value unknown to the client is kept as it is.
  std::string suggested_action;
  std::string html;

  friend bool operator==(const UnmappedChange&, const UnmappedChange&) = default;

  static constexpr std::string_view kJsonName = "UnmappedChange";
  static constexpr auto json_fields() {
    namespace j = support::json;
    return std::tuple{j::required("selector", &UnmappedChange::selector),
                      j::required("suggestedAction", &UnmappedChange::suggested_action),
                      j::required("html", &UnmappedChange::html)};
  }
};

struct ReverseMapResponse {
  std::vector<SourceUpdate> source_updates;
  std::vector<UnmappedChange> unmapped_changes;

  friend bool operator==(const ReverseMapResponse&, const ReverseMapResponse&) = default;

  static constexpr std::string_view kJsonName = "ReverseMapResponse";
  static constexpr auto json_fields() {
    namespace j = support::json;
    // Each list has its own limit of 100000, so one reply may carry up to 200000 entries in all.
    // Both keys are required: a reply with nothing unmapped has to send an empty list.
    return std::tuple{j::required("sourceUpdates", &ReverseMapResponse::source_updates).at_most(kMaxListEntries),
                      j::required("unmappedChanges", &ReverseMapResponse::unmapped_changes).at_most(kMaxListEntries)};
  }
};

// "expectedHash" is left out, never null, when there is none.
struct WriteSourceRequest {
  std::string path;
  std::string content;
  // write_source_file passes its optional through as it is. Without a hash the body is just
  // {"path":"a.md","content":"x"}; an empty string is still a value and would be sent as
  // "expectedHash":"".
  std::optional<std::string> expected_hash;

  static constexpr std::string_view kJsonName = "WriteSourceRequest";
  static constexpr auto json_fields() {
    namespace j = support::json;
    return std::tuple{j::required("path", &WriteSourceRequest::path),
                      j::required("content", &WriteSourceRequest::content),
                      j::optional("expectedHash", &WriteSourceRequest::expected_hash).omit_when_none()};
  }
};

struct WriteResponse {
  std::string path;
  // Not looked at by write_source_file, so false does not turn the call into an error.
  bool written = false;
  std::uint64_t size = 0;

  static constexpr std::string_view kJsonName = "WriteResponse";
  static constexpr auto json_fields() {
    namespace j = support::json;
    // All three are required, so a reply without "size" fails the call even though the value is
    // dropped.
    return std::tuple{j::required("path", &WriteResponse::path), j::required("written", &WriteResponse::written),
                      j::required("size", &WriteResponse::size)};
  }
};

// ---------------------------------------------------------------------------------------
// Bulk deletions

// Reply of the four bulk deletions: how many items the service deleted.
struct BulkDeleteResponse {
  // Zero is a valid answer and parses like any other count; only a missing key is an error.
  std::uint64_t deleted = 0;

  // The same text as in FileDeleteResponse does no harm: the record to parse is chosen by its C++
  // type, and the two have no key in common.
  static constexpr std::string_view kJsonName = "DeleteResponse";
  static constexpr auto json_fields() {
    namespace j = support::json;
    return std::tuple{j::required("deleted", &BulkDeleteResponse::deleted)};
  }
};

}  // namespace kelvo_client::api::client

namespace kelvo_client::support::json {

// BatchOp is written by kind; the client never reads one.
template <>
struct Codec<api::client::BatchOp> {
  // Names the type for the JSON layer, which has no kJsonName to go by here as BatchOp declares
  // none.
  static std::string expected() { return "struct BatchOp"; }
  // Written by hand because a json_fields tuple lists one fixed set of keys, while a put has five
  // and a delete three. The specialization must be declared before any code that serializes a
  // BatchRequest, so it stays in this header and only the body lives in the .cpp file.
  static Status write(const api::client::BatchOp& op, Value& out);
};

}  // namespace kelvo_client::support::json
