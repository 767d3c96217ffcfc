// core/records.h - the result records commands answer with, and the argument record of
// apply_local_reverse_map.
//
//   SyncStatusInfo info{.is_watching = true, .folder_path = folder};
//   // {"is_syncing":false,"is_watching":true,"pending_files":0,"synced_files":0,
//   //  "refused_files":0,"last_sync":null,"folder_path":"/home/me/site"}
//
// Every record goes through the shared JSON layer and is written compactly with its keys in
// declaration order. Every key is always written: an absent optional value is null, never
// a missing key. Keys are snake case except where the interface expects camel case (the
// project structure, the reverse-map records).
//
// The service's own records that commands hand on unchanged (SubdomainClaimResponse,
// CustomDomainInfo) are the client library's, in api/client.h.
//
// Plain values; no shared state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/client.h"
#include "indexer/indexer.h"
#include "structure/project_structure.h"
#include "support/json.h"

namespace app_lib::core {

// Result of login, signup and (signed in) check_auth.
struct AuthResponse {
  std::string email;
  std::optional<std::string> user_id;

  friend bool operator==(const AuthResponse&, const AuthResponse&) = default;
  static constexpr std::string_view kJsonName = "AuthResponse";
  static constexpr auto json_fields() {
    namespace j = kelvo_client::support::json;
    return std::tuple{j::required("email", &AuthResponse::email), j::optional("user_id", &AuthResponse::user_id)};
  }
};

// One synced file of get_manifest.
struct FileInfo {
  std::string path;  // the index key
  std::int64_t size = 0;
  std::optional<std::string> hash;
  std::optional<std::int64_t> uploaded_at;  // Unix seconds of the last sync
  std::string status;

  // FileInfo::from_entries() - one record per entry, in order: the key, size, hash and
  // time of last sync; `status` is always "synced". Modification time and synced flag are
  // not carried over.
  static std::vector<FileInfo> from_entries(std::vector<kelvo_client::indexer::FileEntry> entries);

  friend bool operator==(const FileInfo&, const FileInfo&) = default;
  static constexpr std::string_view kJsonName = "FileInfo";
  static constexpr auto json_fields() {
    namespace j = kelvo_client::support::json;
    return std::tuple{j::required("path", &FileInfo::path), j::required("size", &FileInfo::size),
                      j::optional("hash", &FileInfo::hash), j::optional("uploaded_at", &FileInfo::uploaded_at),
                      j::required("status", &FileInfo::status)};
  }
};

// Result of get_sync_status.
struct SyncStatusInfo {
  bool is_syncing = false;
  bool is_watching = false;
  std::uint32_t pending_files = 0;
  std::uint32_t synced_files = 0;
  std::uint32_t refused_files = 0;        // unsynced, refused by the service until they change
  std::optional<std::int64_t> last_sync;  // Unix seconds of the last successful sync
  std::optional<std::filesystem::path> folder_path;

  friend bool operator==(const SyncStatusInfo&, const SyncStatusInfo&) = default;
  static constexpr std::string_view kJsonName = "SyncStatusInfo";
  static constexpr auto json_fields() {
    namespace j = kelvo_client::support::json;
    return std::tuple{j::required("is_syncing", &SyncStatusInfo::is_syncing),
                      j::required("is_watching", &SyncStatusInfo::is_watching),
                      j::required("pending_files", &SyncStatusInfo::pending_files),
                      j::required("synced_files", &SyncStatusInfo::synced_files),
                      j::required("refused_files", &SyncStatusInfo::refused_files),
                      j::optional("last_sync", &SyncStatusInfo::last_sync),
                      j::optional("folder_path", &SyncStatusInfo::folder_path)};
  }
};

struct FolderConfigInfo {
  std::optional<std::string> instructions;

  friend bool operator==(const FolderConfigInfo&, const FolderConfigInfo&) = default;
  static constexpr std::string_view kJsonName = "FolderConfigInfo";
  static constexpr auto json_fields() {
    namespace j = kelvo_client::support::json;
    return std::tuple{j::optional("instructions", &FolderConfigInfo::instructions)};
  }
};

struct FileConfigInfo {
  std::optional<std::string> instructions;
  std::optional<bool> ignore;

  friend bool operator==(const FileConfigInfo&, const FileConfigInfo&) = default;
  static constexpr std::string_view kJsonName = "FileConfigInfo";
  static constexpr auto json_fields() {
    namespace j = kelvo_client::support::json;
    return std::tuple{j::optional("instructions", &FileConfigInfo::instructions),
                      j::optional("ignore", &FileConfigInfo::ignore)};
  }
};

// Result of get_project_structure and sync_project_structure (camel-case keys). The order of
// the entries of `folders` and `files` carries no meaning.
struct ProjectStructureInfo {
  std::uint32_t version = 0;
  std::optional<std::string> global_instructions;
  std::map<std::string, FolderConfigInfo> folders;
  std::map<std::string, FileConfigInfo> files;
  std::vector<std::string> ignore_patterns;

  // ProjectStructureInfo::from() - a copy of the document's values; the document is untouched.
  static ProjectStructureInfo from(const kelvo_client::structure::ProjectStructure& structure);

  friend bool operator==(const ProjectStructureInfo&, const ProjectStructureInfo&) = default;
  static constexpr std::string_view kJsonName = "ProjectStructureInfo";
  static constexpr auto json_fields() {
    namespace j = kelvo_client::support::json;
    return std::tuple{j::required("version", &ProjectStructureInfo::version),
                      j::optional("globalInstructions", &ProjectStructureInfo::global_instructions),
                      j::required("folders", &ProjectStructureInfo::folders),
                      j::required("files", &ProjectStructureInfo::files),
                      j::required("ignorePatterns", &ProjectStructureInfo::ignore_patterns)};
  }
};

// Result of publish_site: the service's publish reply, every value unchanged.
struct PublishResponse {
  std::string published_at;
  std::int64_t files_published = 0;
  std::int64_t files_deleted = 0;
  std::optional<std::string> build_id;
  std::optional<std::string> built_at;

  static PublishResponse from(const kelvo_client::api::client::PublishResponse& reply);

  friend bool operator==(const PublishResponse&, const PublishResponse&) = default;
  static constexpr std::string_view kJsonName = "PublishResponse";
  static constexpr auto json_fields() {
    namespace j = kelvo_client::support::json;
    return std::tuple{j::required("published_at", &PublishResponse::published_at),
                      j::required("files_published", &PublishResponse::files_published),
                      j::required("files_deleted", &PublishResponse::files_deleted),
                      j::optional("build_id", &PublishResponse::build_id),
                      j::optional("built_at", &PublishResponse::built_at)};
  }
};

// Result of trigger_build.
struct BuildTriggerResult {
  std::string job_id;

  friend bool operator==(const BuildTriggerResult&, const BuildTriggerResult&) = default;
  static constexpr std::string_view kJsonName = "BuildTriggerResult";
  static constexpr auto json_fields() {
    namespace j = kelvo_client::support::json;
    return std::tuple{j::required("job_id", &BuildTriggerResult::job_id)};
  }
};

// Result of force_rebuild: the counts of the four deletion replies and the build's job id.
struct ForceRebuildResult {
  std::uint64_t deleted_plimb_pages = 0;
  std::uint64_t deleted_site_pages = 0;
  std::uint64_t deleted_components = 0;
  std::uint64_t deleted_baseline = 0;
  std::string job_id;

  friend bool operator==(const ForceRebuildResult&, const ForceRebuildResult&) = default;
  static constexpr std::string_view kJsonName = "ForceRebuildResult";
  static constexpr auto json_fields() {
    namespace j = kelvo_client::support::json;
    return std::tuple{j::required("deleted_plimb_pages", &ForceRebuildResult::deleted_plimb_pages),
                      j::required("deleted_site_pages", &ForceRebuildResult::deleted_site_pages),
                      j::required("deleted_components", &ForceRebuildResult::deleted_components),
                      j::required("deleted_baseline", &ForceRebuildResult::deleted_baseline),
                      j::required("job_id", &ForceRebuildResult::job_id)};
  }
};

// One HTML page (get_html_pages) or component (get_components): one writer for both.
struct SiteFileInfo {
  std::string path;
  std::int64_t size = 0;
  std::optional<std::int64_t> modified_at;  // Unix seconds

  friend bool operator==(const SiteFileInfo&, const SiteFileInfo&) = default;
  static constexpr std::string_view kJsonName = "SiteFileInfo";
  static constexpr auto json_fields() {
    namespace j = kelvo_client::support::json;
    return std::tuple{j::required("path", &SiteFileInfo::path), j::required("size", &SiteFileInfo::size),
                      j::optional("modified_at", &SiteFileInfo::modified_at)};
  }
};
using HtmlPageInfo = SiteFileInfo;
using ComponentInfo = SiteFileInfo;

struct SourceUpdateInfo {
  std::string path;
  std::string content;
  std::string original_hash;

  friend bool operator==(const SourceUpdateInfo&, const SourceUpdateInfo&) = default;
  static constexpr std::string_view kJsonName = "SourceUpdateInfo";
  static constexpr auto json_fields() {
    namespace j = kelvo_client::support::json;
    return std::tuple{j::required("path", &SourceUpdateInfo::path), j::required("content", &SourceUpdateInfo::content),
                      j::required("originalHash", &SourceUpdateInfo::original_hash)};
  }
};

struct UnmappedChangeInfo {
  std::string selector;
  std::string suggested_action;
  std::string html;

  friend bool operator==(const UnmappedChangeInfo&, const UnmappedChangeInfo&) = default;
  static constexpr std::string_view kJsonName = "UnmappedChangeInfo";
  static constexpr auto json_fields() {
    namespace j = kelvo_client::support::json;
    return std::tuple{j::required("selector", &UnmappedChangeInfo::selector),
                      j::required("suggestedAction", &UnmappedChangeInfo::suggested_action),
                      j::required("html", &UnmappedChangeInfo::html)};
  }
};

// Result of reverse_map_html: the service's entries in the reply's order.
struct ReverseMapResult {
  std::vector<SourceUpdateInfo> source_updates;
  std::vector<UnmappedChangeInfo> unmapped_changes;

  static ReverseMapResult from(const kelvo_client::api::client::ReverseMapResponse& reply);

  friend bool operator==(const ReverseMapResult&, const ReverseMapResult&) = default;
  static constexpr std::string_view kJsonName = "ReverseMapResult";
  static constexpr auto json_fields() {
    namespace j = kelvo_client::support::json;
    return std::tuple{j::required("sourceUpdates", &ReverseMapResult::source_updates),
                      j::required("unmappedChanges", &ReverseMapResult::unmapped_changes)};
  }
};

// One element of the `updates` argument of apply_local_reverse_map; every key required.
struct LocalSourceUpdate {
  std::string path;
  std::string element_id;
  std::string new_content;
  std::string original_content;

  friend bool operator==(const LocalSourceUpdate&, const LocalSourceUpdate&) = default;
  static constexpr std::string_view kJsonName = "LocalSourceUpdate";
  static constexpr auto json_fields() {
    namespace j = kelvo_client::support::json;
    return std::tuple{j::required("path", &LocalSourceUpdate::path),
                      j::required("elementId", &LocalSourceUpdate::element_id),
                      j::required("newContent", &LocalSourceUpdate::new_content),
                      j::required("originalContent", &LocalSourceUpdate::original_content)};
  }
};

// Result of apply_local_reverse_map: `success` is true when no message was collected.
struct LocalReverseMapResult {
  bool success = false;
  std::vector<std::string> files_updated;
  std::vector<std::string> errors;

  friend bool operator==(const LocalReverseMapResult&, const LocalReverseMapResult&) = default;
  static constexpr std::string_view kJsonName = "LocalReverseMapResult";
  static constexpr auto json_fields() {
    namespace j = kelvo_client::support::json;
    return std::tuple{j::required("success", &LocalReverseMapResult::success),
                      j::required("filesUpdated", &LocalReverseMapResult::files_updated),
                      j::required("errors", &LocalReverseMapResult::errors)};
  }
};

}  // namespace app_lib::core
