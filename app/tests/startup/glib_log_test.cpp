// GLib's, GTK's and WebKit's log records as events of the application's logging: mapped
// levels, a target per domain, the SPDLOG_LEVEL filter, nothing left on standard error.
#include "startup/glib_log.h"

#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/app_harness.h"
#include "common/test_support.h"
#include "startup/startup.h"
#include "support/log.h"

namespace app_lib::startup {
namespace {

namespace log = kelvo_client::support::log;
using kelvo_client::test_support::ScopedEnv;
using ::testing::ElementsAre;

// The harness must exist before start(), which reads the folders and settings it sets up. Clearing
// the log afterwards drops what start-up itself wrote, and the prefix test below leaves out lines
// from the application's own targets. No error-level record is sent, because GLib treats that
// level as fatal and would end the test process.
TEST(GlibLogs, StartRoutesEachRecordAtItsLevelUnderItsDomain) {
  testing::AppHarness app;  // folders and settings, as a user has them
  Core core = start();
  app.logs().clear();

  g_log("Gtk", G_LOG_LEVEL_CRITICAL, "gtk_widget_show: assertion '%s' failed", "GTK_IS_WIDGET (widget)");
  g_log("WebKit", G_LOG_LEVEL_WARNING, "a warning");
  // A structured record goes straight to GLib's log writer and passes by the handlers that g_log
  // uses, so this line covers a second way in.
  g_log_structured("GLib-GIO", G_LOG_LEVEL_MESSAGE, "MESSAGE", "a %s message", "structured");
  g_log("Gdk", G_LOG_LEVEL_INFO, "an info");
  g_log("WebKit", G_LOG_LEVEL_DEBUG, "a debug line");
  g_warning("without a domain");

  std::vector<log::Line> glib_lines;
  for (const log::Line& line : app.logs().lines()) {
    if (line.target.starts_with("glib")) glib_lines.push_back(line);
  }
  EXPECT_THAT(glib_lines, ElementsAre(log::Line{log::Level::Error, "glib::Gtk",
                                                "gtk_widget_show: assertion 'GTK_IS_WIDGET (widget)' failed"},
                                      log::Line{log::Level::Warn, "glib::WebKit", "a warning"},
                                      log::Line{log::Level::Info, "glib::GLib-GIO", "a structured message"},
                                      log::Line{log::Level::Info, "glib::Gdk", "an info"},
                                      log::Line{log::Level::Debug, "glib::WebKit", "a debug line"},
                                      log::Line{log::Level::Warn, "glib", "without a domain"}));
}

// The level is one bit among others, so comparing the whole value would miss it: a fatal warning
// is 16 | 2 = 18, not 16. A library's own level, here 1 << 8 = 256, matches none of GLib's levels
// and falls to Debug.
TEST(GlibLogs, LevelFlagBitsDoNotChangeTheLevel) {
  struct Case {
    const char* name;
    unsigned flags;
    log::Level want;
  };
  const std::vector<Case> cases = {
      {"error, fatal", G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL, log::Level::Error},
      {"critical, recursion", G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_RECURSION, log::Level::Error},
      {"warning, fatal", G_LOG_LEVEL_WARNING | G_LOG_FLAG_FATAL, log::Level::Warn},
      {"message", G_LOG_LEVEL_MESSAGE, log::Level::Info},
      {"a library's own level", 1u << G_LOG_LEVEL_USER_SHIFT, log::Level::Debug},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(glib_log_level(static_cast<GLogLevelFlags>(c.flags)), c.want);
  }
}

// The lines written to standard output, without their time stamps.
std::vector<std::string> without_times(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  // Cuts after the first space, so the stamp must hold none; the padding of a short level stays,
  // hence " WARN" with its space. A line without a space is kept whole, since npos + 1 wraps to 0.
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(' ') + 1));
  return lines;
}

// The variable must be set before init_from_env() reads it. The more specific directive wins:
// WebKit's debug line passes although glib alone stops at warn, while a Gtk message maps to Info
// and is dropped.
TEST(GlibLogs, SpdlogLevelFiltersThemAndNothingReachesStandardError) {
  ScopedEnv level("SPDLOG_LEVEL", "glib=warn,glib::WebKit=debug");
  log::init_from_env();
  route_glib_logs();

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  g_log("Gtk", G_LOG_LEVEL_MESSAGE, "hidden: below warn");
  g_log("Gtk", G_LOG_LEVEL_WARNING, "shown: a warning");
  g_log("WebKit", G_LOG_LEVEL_DEBUG, "shown: its own directive");
  g_log(nullptr, G_LOG_LEVEL_INFO, "hidden: no domain, below warn");
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  // Ending the variable's scope does not undo a filter already loaded, so it is replaced here for
  // the tests that follow.
  log::set_filter(log::Filter::from_directives(""));

  EXPECT_THAT(without_times(out),
              ElementsAre(" WARN glib::Gtk: shown: a warning", "DEBUG glib::WebKit: shown: its own directive"));
  EXPECT_EQ(err, "");
}

}  // namespace
}  // namespace app_lib::startup
