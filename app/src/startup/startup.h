// startup/startup.h - the start-up of the application up to its event loop, and its exits.
//
//   int main() {
//     app_lib::startup::Core core = app_lib::startup::start();  // never fails: exits 101
//     ... build the window and tray on core.state, bridge to core.dispatcher, run the loop ...
//     app_lib::startup::exit_process(0);
//   }
//
// start() installs logging first (the client library's filter: SPDLOG_LEVEL directives,
// every other target at info; unparseable directives noted on standard error) and routes
// GLib's, GTK's and WebKit's records through it (glib_log.h), then builds
// the one AppState from the settings file and the stored credentials, and a dispatcher on
// the command table. It writes no log line of its own and nothing to disk beyond what
// AppState::create() does.
//
// Every exit flushes the log first and ends the process at once: running commands and watch
// runs are neither stopped nor awaited, and nothing is saved.
//
// Threads: start() on the main thread, once; the exits from any thread.
#pragma once

#include <memory>
#include <string_view>

#include "core/app_state.h"
#include "dispatch/dispatcher.h"
#include "support/error.h"

namespace app_lib::startup {

inline constexpr std::string_view kLogTarget = "app_lib";
inline constexpr int kFatalExitStatus = 101;

struct Core {
  std::shared_ptr<core::AppState> state;
  std::unique_ptr<dispatch::Dispatcher> dispatcher;
};

// start() in two steps, for what start-up does between them (a later launch only hands over
// to the running copy and ends): start_logging(), then build_core(), which fails as start().
void start_logging();
Core build_core();

// start() - logging, state and dispatcher. A state that cannot be built is fatal:
// "Failed to initialize app state: {the cause chain}" on standard error, exit status 101.
Core start();

// fatal() - writes "{message}: {cause's whole chain}" (or the message alone) and a newline
// to standard error, then exit_process(101).
[[noreturn]] void fatal(std::string_view message, const kelvo_client::support::Error& cause);
[[noreturn]] void fatal(std::string_view message);

// exit_process() - flushes standard output (the log) and standard error, then ends the
// process with `status` without running exit handlers or destructors.
[[noreturn]] void exit_process(int status);

}  // namespace app_lib::startup
