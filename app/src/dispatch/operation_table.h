// dispatch/operation_table.h - the one table of the framework operations the desktop shell
// serves to the page ("dialog.open", "path.home_dir", ...), beside the command table.
//
// Serving an operation: add a pure virtual member to OperationHandlers, its entry to the
// table in operation_table.cpp, its grant to app/config/permissions.json, and implement it in
// shell::Application. The interface's list of callable names is generated from this table
// and the command table at build time (tools/bridge_names.cpp), so the page can only name
// what is served; a test holds served, granted and generated together.
//
// The table names members of an interface rather than functions of the shell, so it links
// without GTK and the name generator can read it before the interface is built.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace app_lib::dispatch {

// ok=true: text is the result's JSON text; ok=false: the plain error text for the user.
using OperationReply = std::function<void(bool ok, std::string text)>;

// What serves the operations: the shell's application object. Each member is called on the
// GTK main thread and replies exactly once, on any thread.
class OperationHandlers {
 public:
  virtual void app_name(std::string_view args_json, OperationReply reply) = 0;
  virtual void app_version(std::string_view args_json, OperationReply reply) = 0;
  virtual void app_identifier(std::string_view args_json, OperationReply reply) = 0;
  virtual void app_api_base_url(std::string_view args_json, OperationReply reply) = 0;
  virtual void app_set_unsaved_edits(std::string_view args_json, OperationReply reply) = 0;
  virtual void app_quit(std::string_view args_json, OperationReply reply) = 0;
  virtual void event_listen(std::string_view args_json, OperationReply reply) = 0;
  virtual void event_unlisten(std::string_view args_json, OperationReply reply) = 0;
  virtual void event_emit(std::string_view args_json, OperationReply reply) = 0;
  virtual void path_home_dir(std::string_view args_json, OperationReply reply) = 0;
  virtual void dialog_open(std::string_view args_json, OperationReply reply) = 0;
  virtual void opener_open_url(std::string_view args_json, OperationReply reply) = 0;
  virtual void updater_check(std::string_view args_json, OperationReply reply) = 0;
  virtual void updater_download_and_install(std::string_view args_json, OperationReply reply) = 0;
  virtual void updater_cancel(std::string_view args_json, OperationReply reply) = 0;

 protected:
  ~OperationHandlers() = default;
};

struct OperationEntry {
  std::string_view name;  // FACILITY.OPERATION
  void (OperationHandlers::*serve)(std::string_view args_json, OperationReply reply);
};

// The served operations, fixed at build time.
std::span<const OperationEntry> operation_table();

// find_operation() - the entry named exactly `name`, or nullptr.
const OperationEntry* find_operation(std::string_view name);

}  // namespace app_lib::dispatch
