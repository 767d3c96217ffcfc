// dispatch/dispatcher.h - runs interface commands by name on a worker pool.
//
//   Dispatcher dispatcher(state);
//   dispatcher.invoke("select_folder", R"({"path":"/home/me/site"})",
//                     [](bool ok, std::string text) { ... });   // ok: "null"
//
// invoke() only queues the call; the matching, the argument decoding and the body run as a
// task of their own on a pool that grows when every worker is busy. Calls are neither
// queued behind each other nor ordered: two calls, even of one command, may run at once and
// answer in any order; the AppState cells are their only coordination.
//
// The reply, exactly once, on a worker thread:
//   - ok with the result's compact JSON text ("null" for commands without a result);
//   - the display text of the body's CommandError ("No folder selected");
//   - the bridge's own texts, the body not run: "Command {name} not found" for a name that
//     is unknown or whose command is not built yet, and the argument texts of
//     dispatch/call.h; an argument text that is not JSON at all: "invalid args for command
//     `{name}`: {the parse error}"; an empty argument text counts as no arguments.
//   - a body that throws (it must not) answers "Internal error: {what}".
//
// Threads: invoke() from any thread, but not after destruction starts. The destructor
// waits for every queued call to answer; it must not run on a worker.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/app_state.h"
#include "dispatch/call.h"
#include "dispatch/command_table.h"
#include "dispatch/worker_pool.h"

namespace app_lib::dispatch {

inline constexpr std::string_view kLogTarget = "app_lib::dispatch";

// ok=true: text is the result's JSON text; ok=false: text is the plain error text shown to the user.
using Reply = std::function<void(bool ok, std::string text)>;

class Dispatcher {
 public:
  // The application's table.
  explicit Dispatcher(std::shared_ptr<core::AppState> state);
  // Another table (tests); `table` must outlive the dispatcher.
  Dispatcher(std::shared_ptr<core::AppState> state, std::span<const CommandEntry> table, WorkerPool::Options pool = {});
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Runs the named command on the worker pool; `reply` is called exactly once, on a worker thread.
  void invoke(std::string name, std::string args_json, Reply reply);

 private:
  Answer answer(std::string_view name, std::string_view args_json);

  std::shared_ptr<core::AppState> state_;
  std::span<const CommandEntry> table_;
  WorkerPool pool_;  // last: joined before the state and the table go
};

}  // namespace app_lib::dispatch
