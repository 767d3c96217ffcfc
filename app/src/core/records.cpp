/*
 * Converts index entries, the structure document and service replies into the records that
 * commands answer with. Each converter carries values over field by field and touches no shared
 * state; where the target is a vector, the source order is kept.
 */
#include "core/records.h"

#include <utility>

namespace app_lib::core {

std::vector<FileInfo> FileInfo::from_entries(std::vector<kelvo_client::indexer::FileEntry> entries) {
  std::vector<FileInfo> out;
  out.reserve(entries.size());
  for (auto& entry : entries) {
    // The list came by value, so its strings can be moved out. The status is set without looking
    // at the entry: a caller must pass only synced ones, or an unsynced file would be reported as
    // synced.
    out.push_back(FileInfo{.path = std::move(entry.relative_path),
                           .size = entry.size,
                           .hash = std::move(entry.sha256_hash),
                           .uploaded_at = entry.synced_at,
                           .status = "synced"});
  }
  return out;
}

ProjectStructureInfo ProjectStructureInfo::from(const kelvo_client::structure::ProjectStructure& structure) {
  ProjectStructureInfo info;
  info.version = structure.version;
  info.global_instructions = structure.global_instructions;
  info.ignore_patterns = structure.ignore_patterns;
  for (const auto& [key, folder] : structure.folders) {
    info.folders.emplace(key, FolderConfigInfo{.instructions = folder.instructions});
  }
  for (const auto& [key, file] : structure.files) {
    info.files.emplace(key, FileConfigInfo{.instructions = file.instructions, .ignore = file.ignore});
  }
  return info;
}

PublishResponse PublishResponse::from(const kelvo_client::api::client::PublishResponse& reply) {
  // A field omitted from this list would keep its default, so a forgotten files_deleted would read
  // 0.
  return PublishResponse{.published_at = reply.published_at,
                         .files_published = reply.files_published,
                         .files_deleted = reply.files_deleted,
                         .build_id = reply.build_id,
                         .built_at = reply.built_at};
}

ReverseMapResult ReverseMapResult::from(const kelvo_client::api::client::ReverseMapResponse& reply) {
  ReverseMapResult result;
  result.source_updates.reserve(reply.source_updates.size());
  for (const auto& update : reply.source_updates) {
    // The reply is const, so its strings are copied; original_hash passes through as received, not
    // recomputed from content.
    result.source_updates.push_back(
        SourceUpdateInfo{.path = update.path, .content = update.content, .original_hash = update.original_hash});
  }
  result.unmapped_changes.reserve(reply.unmapped_changes.size());
  for (const auto& change : reply.unmapped_changes) {
    result.unmapped_changes.push_back(UnmappedChangeInfo{
        .selector = change.selector, .suggested_action = change.suggested_action, .html = change.html});
  }
  return result;
}

}  // namespace app_lib::core
