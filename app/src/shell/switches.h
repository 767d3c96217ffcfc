// shell/switches.h - the test switches, read from the environment only (never the command line).
//
// KELVO_AUTOMATION=1 lets WebKitGTK's WebDriver drive the main window. Only together with it:
// KELVO_TEST_FOLDER=<path> makes the folder picker answer that path without a dialog, and
// KELVO_TEST_OPENED=<file> makes the link opener append each address to that file instead of
// starting a browser. All off by default, and always off in a release build (-DKELVO_RELEASE=ON).
#pragma once

#include <optional>
#include <string>

namespace app_lib::shell {

struct TestSwitches {
  bool automation = false;
  std::optional<std::string> test_folder;
  std::optional<std::string> test_opened;

  static TestSwitches from_env();
};

}  // namespace app_lib::shell
