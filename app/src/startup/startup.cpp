/*
 * Brings up logging, then the application state and the dispatcher built on it. A failure to
 * create the state prints its cause to standard error and ends the process.
 */
#include "startup/startup.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "startup/glib_log.h"
#include "support/log.h"

namespace app_lib::startup {

namespace log = kelvo_client::support::log;

void start_logging() {
  // The filter comes first, as the GLib writer consults it for each record.
  log::init_from_env();
  route_glib_logs();
}

Core start() {
  start_logging();
  return build_core();
}

Core build_core() {
  auto state = core::AppState::create();
  if (!state) fatal("Failed to initialize app state", state.error());
  // Built while `state` still holds its value, which is moved out on the next line.
  auto dispatcher = std::make_unique<dispatch::Dispatcher>(*state);
  return Core{std::move(*state), std::move(dispatcher)};
}

void fatal(std::string_view message, const kelvo_client::support::Error& cause) {
  std::string line = std::string(message) + ": " + cause.full() + "\n";
  std::fputs(line.c_str(), stderr);
  exit_process(kFatalExitStatus);
}

void fatal(std::string_view message) {
  std::string line = std::string(message) + "\n";
  std::fputs(line.c_str(), stderr);
  exit_process(kFatalExitStatus);
}

void exit_process(int status) {
  // _Exit() need not flush stdio buffers, so pending output could be lost without these calls.
  std::fflush(stdout);
  std::fflush(stderr);
  // Threads of running commands may still use statics that exit handlers would destroy.
  std::_Exit(status);
}

}  // namespace app_lib::startup
