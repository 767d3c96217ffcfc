#include "commands/folder.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>

#include "runs/watch_stop.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/log.h"
#include "support/utf8.h"

extern char** environ;

namespace app_lib::commands {

using core::CommandError;
using core::kLogTarget;

namespace fs = std::filesystem;
namespace log = kelvo_client::support::log;
using kelvo_client::support::debug_path;

namespace {

// A path text with a NUL would be cut short by every system call, so the check and the
// action could reach another file than the one named.
CommandResult<void> refuse_nul(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return CommandError::internal("Path contains a NUL character");
  return {};
}

// Whether the path's metadata can be read, links followed.
bool exists(const fs::path& path, fs::file_status& status) {
  std::error_code ec;
  status = fs::status(path, ec);
  return !ec && fs::exists(status);
}

// Starts `program` with one argument, inheriting the standard streams; the child is reaped
// by a detached thread so it never lingers as a zombie.
CommandResult<void> start_detached(const char* program, const std::string& argument) {
  std::string arg = argument;
  char* argv[] = {const_cast<char*>(program), arg.data(), nullptr};
  pid_t pid = 0;
  if (int err = posix_spawnp(&pid, program, nullptr, nullptr, argv, environ); err != 0) {
    return CommandError::internal(kelvo_client::support::os_error_text(err));
  }
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace

CommandResult<void> select_folder(AppState& state, std::string path) {
  KELVO_COMMAND_TRY(refuse_nul(path));
  log::info(kLogTarget, "[select_folder] Called with path: {}", path);
  fs::path folder(path);
  log::info(kLogTarget, "[select_folder] PathBuf created: {}", debug_path(folder));
  fs::file_status status;
  if (!exists(folder, status)) {
    log::error(kLogTarget, "[select_folder] Folder does not exist: {}", debug_path(folder));
    return CommandError::internal("Folder does not exist");
  }
  log::info(kLogTarget, "[select_folder] Folder exists: true");
  if (!fs::is_directory(status)) {
    log::error(kLogTarget, "[select_folder] Path is not a directory: {}", debug_path(folder));
    return CommandError::internal("Path is not a directory");
  }
  log::info(kLogTarget, "[select_folder] Is directory: true");
  const bool changed = state.current_folder.get() != folder;
  state.current_folder.set(folder);
  log::info(kLogTarget, "[select_folder] Folder path stored in state: {}", debug_path(folder));
  // A run watches the folder it started on: left running, it would go on sending the old
  // folder's changes while the status showed the new folder watched. Moving it to the new
  // folder would make the new folder's first pass replace the site's files, which only
  // Start Sync should do; so the run stops, and the status says so.
  if (changed) runs::stop_watch_internal(state);
  log::info(kLogTarget, "[select_folder] Command completed successfully");
  return {};
}

CommandResult<std::optional<std::string>> get_current_folder(AppState& state) {
  auto folder = state.current_folder.read();
  if (!*folder) return std::optional<std::string>();
  return std::optional<std::string>(kelvo_client::support::utf8::to_lossy((*folder)->native()));
}

CommandResult<void> reveal_folder(std::string path) {
  KELVO_COMMAND_TRY(refuse_nul(path));
  fs::file_status status;
  if (!exists(path, status)) return CommandError::internal("Folder does not exist");
  // Absolute, so a name beginning with "-" reaches xdg-open as a path, not an option.
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return CommandError::internal(kelvo_client::support::os_error_text(ec.value()));
  return start_detached("xdg-open", absolute.string());
}

}  // namespace app_lib::commands
