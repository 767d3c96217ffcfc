// The tray's icon as start-up meets it: a picture that cannot be decoded is a set-up failure
// (status 101 and its text on standard error), never an abort with a core file. Decoding
// needs no display, and a failure comes before any widget is made.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "startup/startup.h"
#include "support/log.h"
#include "support/testing.h"
#include "tray/menu.h"

namespace app_lib::tray {
namespace {

using kelvo_client::support::log::CaptureLogs;
using kelvo_client::support::log::Level;
using kelvo_client::support::testing::HasMessage;

class NoHost : public Host {
 public:
  void show_main_window() override {}
  void emit_event(std::string_view) override {}
  void quit(int) override {}
  void tray_shown(bool) override {}
};

constexpr std::string_view kNotAPicture = "\x89PNG\r\n\x1a\n but not a picture";

TEST(TrayIcon, AnIconThatCannotBeDecodedFailsTheTray) {
  NoHost host;
  CaptureLogs logs;
  EXPECT_THAT(create_tray(host, kNotAPicture), HasMessage("Failed to load tray icon"));
  EXPECT_TRUE(logs.contains(Level::Error, "Failed to load tray icon"));
}

TEST(TrayIcon, StartUpEndsWith101AndTheText) {
  NoHost host;
  EXPECT_EXIT(
      {
        // As the set-up step does with the tray's failure.
        if (auto tray = create_tray(host, kNotAPicture); !tray) {
          startup::fatal("Failed to set up the application", tray.error());
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(startup::kFatalExitStatus),
      "^Failed to set up the application: Failed to load tray icon\n$");
}

}  // namespace
}  // namespace app_lib::tray
