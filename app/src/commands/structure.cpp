#include "commands/structure.h"

#include <functional>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "api/client.h"
#include "indexer/indexer.h"
#include "structure/project_structure.h"
#include "structure/reconcile.h"
#include "support/log.h"
#include "support/overloaded.h"

namespace app_lib::commands {

using core::CommandError;
using core::kLogTarget;
using core::or_internal;
using core::require_signed_in;
using core::server_error;
using core::structure_save_result;

namespace log = kelvo_client::support::log;
using kelvo_client::indexer::Indexer;
using kelvo_client::indexer::StoredStructure;
using kelvo_client::structure::ProjectStructure;
using kelvo_client::support::Overloaded;

namespace {

// How often the sync decides again when an edit changed the row under a decision.
constexpr int kDecisions = 3;

CommandResult<Indexer> open_index(const AppState& state, const std::filesystem::path& folder) {
  return or_internal(Indexer::open(state.db_path, folder), "Failed to open indexer");
}

// The common road of the edits: folder gate, index, a readable stored document, then the
// change applied and stored in one transaction. `log_line` gets the new row version.
CommandResult<std::int64_t> edit(AppState& state, const std::function<void(ProjectStructure&)>& change,
                                 const std::function<void(std::int64_t)>& log_line) {
  auto folder = state.current_folder.read();
  if (!*folder) return CommandError::no_folder_selected();
  KELVO_COMMAND_TRY_ASSIGN(Indexer index, open_index(state, **folder));
  // A stored document that cannot be read fails as a read, before any store is tried.
  KELVO_COMMAND_TRY(or_internal(index.get_structure(), "Failed to get structure"));
  KELVO_COMMAND_TRY_ASSIGN(std::int64_t version, structure_save_result(index.update_structure(change)));
  log_line(version);
  return version;
}

ProjectStructure with_patterns(std::initializer_list<std::string_view> patterns) {
  ProjectStructure document = ProjectStructure::create();
  for (std::string_view p : patterns) document.add_ignore_pattern(p);
  return document;
}

using Answer = std::optional<ProjectStructure>;

// Neither side has a document: a default, pushed; kept unsynced when the push fails.
CommandResult<Answer> create_default(AppState& state, Indexer& index, std::optional<std::int64_t> read_version) {
  ProjectStructure fresh = with_patterns({".DS_Store", "*.draft.md"});
  auto pushed = state.api_client.update_project_structure(fresh, 0);
  if (!pushed) {
    log::warn(kLogTarget, "Failed to push default structure: {}", pushed.error().message());
    KELVO_COMMAND_TRY_ASSIGN(bool stored, structure_save_result(index.create_structure_if_absent(fresh)));
    return stored ? Answer(std::move(fresh)) : Answer();
  }
  KELVO_COMMAND_TRY_ASSIGN(bool stored, structure_save_result(index.set_structure_from_server_if(
                                            pushed->structure, pushed->version, read_version)));
  if (!stored) return Answer();
  log::info(kLogTarget, "Created and synced default structure (version {})", pushed->version);
  return Answer(std::move(pushed->structure));
}

// The service's copy wins.
CommandResult<Answer> pull(Indexer& index, ProjectStructure document, std::int64_t version,
                           std::optional<std::int64_t> read_version) {
  KELVO_COMMAND_TRY_ASSIGN(bool stored,
                           structure_save_result(index.set_structure_from_server_if(document, version, read_version)));
  if (!stored) return Answer();
  log::info(kLogTarget, "Pulled structure from server (version {})", version);
  return Answer(std::move(document));
}

// Local edits made on `base`: pushed; a stale base takes the service's copy, any other failure
// fails the command and keeps the user's edits for the next try.
CommandResult<Answer> push(AppState& state, Indexer& index, const StoredStructure& local, std::int64_t base) {
  auto pushed = state.api_client.update_project_structure(local.document, base);
  if (pushed) {
    // Marks synced only if the row still holds what was pushed; an edit made meanwhile stays
    // unsynced on the new base and goes out next time.
    KELVO_COMMAND_TRY(
        or_internal(index.record_pushed_structure(local.version, pushed->version), "Failed to mark synced"));
    log::info(kLogTarget, "Pushed structure changes to server (version {})", pushed->version);
    return Answer(std::move(pushed->structure));
  }
  if (!pushed.error().is<kelvo_client::api::client::StaleBase>()) {
    log::warn(kLogTarget, "Failed to push structure changes: {}", pushed.error().message());
    return server_error(pushed.error());
  }
  log::warn(kLogTarget, "Structure sync conflict, pulling server version: {}", pushed.error().message());
  auto fresh = state.api_client.get_project_structure();
  if (!fresh) return CommandError::server(fmt::format("Failed to re-fetch: {}", fresh.error().message()));
  KELVO_COMMAND_TRY_ASSIGN(
      bool stored, or_internal(index.set_structure_from_server_if(fresh->structure, fresh->version, local.version),
                               "Failed to save"));
  if (!stored) return Answer();
  return Answer(std::move(fresh->structure));
}

// One decision of the sync on the row as read: the document to answer, or none when an edit
// changed the row before a store and the decision must be made again.
CommandResult<Answer> decide(AppState& state, Indexer& index) {
  KELVO_COMMAND_TRY_ASSIGN(std::optional<StoredStructure> local,
                           or_internal(index.get_structure(), "Failed to get structure"));
  auto remote = state.api_client.get_project_structure();
  if (!remote) {
    return CommandError::server(fmt::format("Failed to fetch server structure: {}", remote.error().message()));
  }
  const std::optional<std::int64_t> read_version = local ? std::optional(local->version) : std::nullopt;
  std::optional<kelvo_client::structure::LocalCopy> copy;
  if (local) copy = kelvo_client::structure::LocalCopy{local->synced, local->server_version};

  return std::visit(
      Overloaded{
          [&](kelvo_client::structure::CreateDefault) { return create_default(state, index, read_version); },
          [&](kelvo_client::structure::Pull) {
            return pull(index, std::move(remote->structure), remote->version, read_version);
          },
          [&](kelvo_client::structure::Push p) { return push(state, index, *local, p.base); },
          // Nothing to exchange: the local copy when there is one, else the service's as read.
          [&](kelvo_client::structure::Keep) -> CommandResult<Answer> {
            return Answer(local ? std::move(local->document) : std::move(remote->structure));
          },
      },
      kelvo_client::structure::plan_reconcile(copy, remote->version));
}

}  // namespace

CommandResult<ProjectStructureInfo> get_project_structure(AppState& state) {
  auto folder = state.current_folder.read();
  if (!*folder) return CommandError::no_folder_selected();
  KELVO_COMMAND_TRY_ASSIGN(Indexer index, open_index(state, **folder));
  KELVO_COMMAND_TRY_ASSIGN(std::optional<StoredStructure> stored,
                           or_internal(index.get_structure(), "Failed to get structure"));
  if (stored) return ProjectStructureInfo::from(stored->document);

  ProjectStructure fresh = with_patterns({".DS_Store", "*.draft.md", "_page.txt"});
  auto created = index.create_structure_if_absent(fresh);
  if (!created) {
    log::warn(kLogTarget, "Failed to save auto-generated structure: {}", created.error().message());
    return ProjectStructureInfo::from(fresh);
  }
  if (*created) {
    log::info(kLogTarget, "Auto-generated default project structure");
    return ProjectStructureInfo::from(fresh);
  }
  // Another call stored a document first: that one is the document now.
  KELVO_COMMAND_TRY_ASSIGN(stored, or_internal(index.get_structure(), "Failed to get structure"));
  return ProjectStructureInfo::from(stored ? stored->document : fresh);
}

CommandResult<std::int64_t> set_global_instructions(AppState& state, std::string instructions) {
  return edit(
      state,
      [&](ProjectStructure& d) {
        d.global_instructions = instructions.empty() ? std::nullopt : std::optional(instructions);
      },
      [](std::int64_t v) { log::info(kLogTarget, "Set global instructions (version {})", v); });
}

CommandResult<std::int64_t> set_folder_instructions(AppState& state, std::string path, std::string instructions) {
  return edit(
      state, [&](ProjectStructure& d) { d.set_folder_instructions(path, instructions); },
      [&](std::int64_t v) { log::info(kLogTarget, "Set folder instructions for {} (version {})", path, v); });
}

CommandResult<std::int64_t> set_file_instructions(AppState& state, std::string path, std::string instructions) {
  return edit(
      state, [&](ProjectStructure& d) { d.set_file_instructions(path, instructions); },
      [&](std::int64_t v) { log::info(kLogTarget, "Set file instructions for {} (version {})", path, v); });
}

CommandResult<std::int64_t> ignore_file(AppState& state, std::string path) {
  return edit(
      state, [&](ProjectStructure& d) { d.set_file_ignored(path, true); },
      [&](std::int64_t v) { log::info(kLogTarget, "Marked {} as ignored (version {})", path, v); });
}

CommandResult<std::int64_t> unignore_file(AppState& state, std::string path) {
  return edit(
      state, [&](ProjectStructure& d) { d.set_file_ignored(path, false); },
      [&](std::int64_t v) { log::info(kLogTarget, "Removed ignore flag from {} (version {})", path, v); });
}

CommandResult<std::int64_t> add_ignore_pattern(AppState& state, std::string pattern) {
  return edit(
      state, [&](ProjectStructure& d) { d.add_ignore_pattern(pattern); },
      [&](std::int64_t v) { log::info(kLogTarget, "Added ignore pattern: {} (version {})", pattern, v); });
}

CommandResult<std::int64_t> remove_ignore_pattern(AppState& state, std::string pattern) {
  return edit(
      state, [&](ProjectStructure& d) { d.remove_ignore_pattern(pattern); },
      [&](std::int64_t v) { log::info(kLogTarget, "Removed ignore pattern: {} (version {})", pattern, v); });
}

CommandResult<ProjectStructureInfo> sync_project_structure(AppState& state) {
  KELVO_COMMAND_TRY(require_signed_in(state));
  auto folder = state.current_folder.read();
  if (!*folder) return CommandError::no_folder_selected();
  KELVO_COMMAND_TRY_ASSIGN(Indexer index, open_index(state, **folder));
  for (int attempt = 1;; ++attempt) {
    KELVO_COMMAND_TRY_ASSIGN(std::optional<ProjectStructure> answer, decide(state, index));
    if (answer) return ProjectStructureInfo::from(*answer);
    if (attempt == kDecisions) break;
  }
  // Edited under every decision: answer what is stored now; the next sync sends or takes it.
  KELVO_COMMAND_TRY_ASSIGN(std::optional<StoredStructure> now,
                           or_internal(index.get_structure(), "Failed to get structure"));
  return ProjectStructureInfo::from(now ? now->document : ProjectStructure::create());
}

}  // namespace app_lib::commands
