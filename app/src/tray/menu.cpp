/*
 * Turns the id of a chosen menu item into calls on the host: the id is first looked up without
 * side effects, then a switch on the resulting kind carries it out. Nothing is kept between two
 * events.
 */
#include "tray/menu.h"

#include "support/debug.h"
#include "support/log.h"

namespace app_lib::tray {

namespace log = kelvo_client::support::log;
using kelvo_client::support::debug_str;

Action action_for(std::string_view id) {
  if (id == "show") return {ActionKind::ShowWindow, {}};
  if (id == "quit") return {ActionKind::Quit, {}};
  if (id == "sync_now") return {ActionKind::Emit, "tray-sync-now"};
  if (id == "settings") return {ActionKind::ShowWindowThenEmit, "tray-open-settings"};
  if (id == "check_update") return {ActionKind::Emit, "tray-check-update"};
  if (id == "reveal_folder") return {ActionKind::Emit, "tray-reveal-folder"};
  // An id without a rule above ends here and is only logged, as would "status", which kMenu shows
  // disabled.
  return {ActionKind::Unhandled, {}};
}

void handle_menu_event(Host& host, std::string_view id) {
  log::info(kLogTarget, "Tray menu event: {}", debug_str(id));
  Action action = action_for(id);
  switch (action.kind) {
    case ActionKind::ShowWindow: host.show_main_window(); return;
    case ActionKind::ShowWindowThenEmit:
      // The window is asked for before the event is sent, so the page gets its request after the
      // call to bring it into view.
      host.show_main_window();
      host.emit_event(action.event);
      return;
    case ActionKind::Emit: host.emit_event(action.event); return;
    case ActionKind::Quit:
      log::info(kLogTarget, "Quit requested from tray");
      host.quit(0);
      return;
    case ActionKind::Unhandled: log::info(kLogTarget, "Unhandled menu item: MenuId({})", debug_str(id)); return;
  }
}

}  // namespace app_lib::tray
