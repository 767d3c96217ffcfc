// tray/menu.h - the tray menu and what each of its items does.
//
//   handle_menu_event(host, "settings");  // shows the window, then sends "tray-open-settings"
//
// The rule from item id to action is pure (action_for) so it is tested without a display;
// the few lines that build the indicator live in indicator.cpp. Log target: app_lib::tray.
// Everything here runs on the GTK main thread.
#pragma once

#include <array>
#include <memory>
#include <string_view>

#include "support/error.h"

namespace app_lib::tray {

inline constexpr std::string_view kLogTarget = "app_lib::tray";
inline constexpr std::string_view kTrayId = "kelvo-tray";
// The indicator has no tooltip; its title carries this text.
inline constexpr std::string_view kTooltip = "Kelvo - File Sync Client";

struct MenuEntry {
  std::string_view id;  // empty: a separator
  std::string_view label;
  bool enabled = true;
};

inline constexpr std::array<MenuEntry, 11> kMenu = {{
    {"show", "Show Kelvo", true},
    {"reveal_folder", "Reveal Folder", true},
    {{}, {}, true},
    {"sync_now", "Sync Now", true},
    {"status", "Status: Idle", false},
    {{}, {}, true},
    {"settings", "Settings...", true},
    {{}, {}, true},
    {"check_update", "Check for Updates", true},
    {{}, {}, true},
    {"quit", "Quit Kelvo", true},
}};

enum class ActionKind {
  ShowWindow,          // show and focus the main window
  ShowWindowThenEmit,  // show and focus, then send `event`
  Emit,                // send `event` to the page
  Quit,                // end the process with status 0 (the host may ask the user first)
  Unhandled,           // log it, nothing else
};

struct Action {
  ActionKind kind;
  std::string_view event;  // the page event, for the two kinds that send one
  friend bool operator==(const Action&, const Action&) = default;
};

Action action_for(std::string_view id);

// What the tray needs from the application. Called on the GTK main thread.
class Host {
 public:
  virtual ~Host() = default;
  virtual void show_main_window() = 0;
  // Sends a global event with a null payload to the page; a failure is ignored.
  virtual void emit_event(std::string_view event) = 0;
  // Ends the process with `status`, or first asks the user where something would be lost.
  virtual void quit(int status) = 0;
  // Whether the desktop shows the tray icon now; called at each change (none at first).
  virtual void tray_shown(bool shown) = 0;
};

// handle_menu_event() - logs "Tray menu event: \"<id>\"" and carries out action_for(id).
void handle_menu_event(Host& host, std::string_view id);

// The indicator and its menu. The menu's connections to the host end with it, so a host
// that outlives the tray hears nothing after; keep the tray no longer than its host.
class Tray {
 public:
  Tray();
  ~Tray();
  Tray(Tray&&) noexcept;
  Tray& operator=(Tray&&) noexcept;

 private:
  friend kelvo_client::support::Result<Tray> create_tray(Host& host, std::string_view icon_png);
  struct Parts;  // the GTK objects and connections, in indicator.cpp
  std::unique_ptr<Parts> parts_;
};

// create_tray() - builds the menu of kMenu and the indicator with the embedded icon,
// logging "System tray icon created successfully". A middle click on the icon shows the
// window (the indicator reports no left click; its menu's first item does that). Tells
// `host` whether a tray host shows the icon whenever that changes, also later in the run,
// logging "Tray icon shown by a tray host" or "Tray icon not shown: no tray host".
// NOTE: the indicator library can miss a StatusNotifier watcher that is already running at
// start (indicator.cpp says how); when it has not reached a running watcher within 3 s, the
// indicator is made again, logging "Tray icon not taken by the StatusNotifier watcher within
// 3 s, though it runs: making the indicator again" (at most three times).
// Fails with "Failed to load tray icon" (checked first, before anything is built) or the
// error of the step that failed.
kelvo_client::support::Result<Tray> create_tray(Host& host, std::string_view icon_png);

}  // namespace app_lib::tray
