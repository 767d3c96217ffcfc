/*
 * Feeds menu item ids to the tray's event handler and checks both what it asks of the application
 * and what it logs. A recording host stands in for the application and writes each request as text
 * into one list, so a case can compare the requests, their arguments and their order at once. No
 * tray or display is needed, because the handler takes only a host and an id.
 */
#include "tray/menu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log.h"

namespace app_lib::tray {
namespace {

namespace log = kelvo_client::support::log;
using ::testing::ElementsAreArray;

// Records what the tray asked of the application, in order.
class RecordingHost : public Host {
 public:
  void show_main_window() override { calls.push_back("show"); }
  void emit_event(std::string_view event) override { calls.push_back("emit " + std::string(event)); }
  void quit(int status) override { calls.push_back("quit " + std::to_string(status)); }
  // No menu case expects this entry; it is recorded so that a stray call would fail the exact
  // comparison.
  void tray_shown(bool shown) override { calls.push_back(shown ? "tray shown" : "tray not shown"); }
  std::vector<std::string> calls;
};

struct MenuCase {
  std::string name;
  std::string id;
  std::vector<std::string> calls;
  std::vector<std::string> log_lines;
};

class MenuEventTest : public ::testing::TestWithParam<MenuCase> {};

TEST_P(MenuEventTest, CarriesOutTheItemsAction) {
  const MenuCase& c = GetParam();
  // Must be in place before the event is handled, or the lines would be missed.
  log::CaptureLogs logs;
  RecordingHost host;
  handle_menu_event(host, c.id);
  EXPECT_THAT(host.calls, ElementsAreArray(c.calls));
  EXPECT_THAT(logs.messages(log::Level::Info, "app_lib::tray"), ElementsAreArray(c.log_lines));
}

// The order within a case matters: settings shows the window before it sends its event. An id
// without an action, or one in the wrong case such as Quit, makes no request but leaves a second
// log line naming it.
INSTANTIATE_TEST_SUITE_P(
    Items, MenuEventTest,
    ::testing::Values(
        MenuCase{"show", "show", {"show"}, {"Tray menu event: \"show\""}},
        MenuCase{"quit", "quit", {"quit 0"}, {"Tray menu event: \"quit\"", "Quit requested from tray"}},
        MenuCase{"sync_now", "sync_now", {"emit tray-sync-now"}, {"Tray menu event: \"sync_now\""}},
        MenuCase{"settings_shows_then_sends",
                 "settings",
                 {"show", "emit tray-open-settings"},
                 {"Tray menu event: \"settings\""}},
        MenuCase{"check_update", "check_update", {"emit tray-check-update"}, {"Tray menu event: \"check_update\""}},
        MenuCase{"reveal_folder", "reveal_folder", {"emit tray-reveal-folder"}, {"Tray menu event: \"reveal_folder\""}},
        MenuCase{"status_line_is_unhandled",
                 "status",
                 {},
                 {"Tray menu event: \"status\"", "Unhandled menu item: MenuId(\"status\")"}},
        MenuCase{"ids_are_case_sensitive",
                 "Quit",
                 {},
                 {"Tray menu event: \"Quit\"", "Unhandled menu item: MenuId(\"Quit\")"}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace app_lib::tray
