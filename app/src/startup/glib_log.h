// startup/glib_log.h - the log records of GLib and the libraries built on it (GTK, GDK,
// WebKit, the tray indicator) as events of the application's own logging.
//
//   route_glib_logs();   // once, right after the log filter is installed
//
// Without it those records go to standard error in GLib's own format, past SPDLOG_LEVEL.
// With it each record becomes an event with target "glib::<domain>" ("glib" for a record
// without a domain) at a mapped level, so the same directives filter it ("glib=warn",
// "glib::WebKit=debug") and it reaches the same output and the tests' captures. GLib still
// ends the process after an ERROR record and after the levels G_DEBUG makes fatal.
//
// Threads: any. GLib takes one writer per process: the first call installs it, later calls
// do nothing.
#pragma once

#include <glib.h>

#include <string>
#include <string_view>

#include "support/log.h"

namespace app_lib::startup {

// route_glib_logs() - installs the writer (see above).
void route_glib_logs();

// glib_log_level() - ERROR and CRITICAL -> error, WARNING -> warn, MESSAGE and INFO -> info,
// DEBUG and levels of a library's own -> debug. Flag bits (fatal, recursion) are ignored.
kelvo_client::support::log::Level glib_log_level(GLogLevelFlags flags);

// glib_log_target() - "glib::<domain>", or "glib" for an empty domain.
std::string glib_log_target(std::string_view domain);

}  // namespace app_lib::startup
