#include "dispatch/operation_table.h"

#include <algorithm>

namespace app_lib::dispatch {

namespace {

using H = OperationHandlers;

const OperationEntry kOperations[] = {
    // application information
    {"app.name", &H::app_name},
    {"app.version", &H::app_version},
    {"app.identifier", &H::app_identifier},
    // the settings' service address: the only origin the interface sends the token to
    {"app.api_base_url", &H::app_api_base_url},
    // quitting: whether the editor holds unsaved edits (a quit asks the page first while it
    // does), and the page's own quit once the user has answered
    {"app.set_unsaved_edits", &H::app_set_unsaved_edits},
    {"app.quit", &H::app_quit},

    // events (native sends every event to all; listeners live in the page)
    {"event.listen", &H::event_listen},
    {"event.unlisten", &H::event_unlisten},
    {"event.emit", &H::event_emit},

    // paths
    {"path.home_dir", &H::path_home_dir},

    // dialogs and opening addresses
    {"dialog.open", &H::dialog_open},
    {"opener.open_url", &H::opener_open_url},

    // self-update
    {"updater.check", &H::updater_check},
    {"updater.download_and_install", &H::updater_download_and_install},
    {"updater.cancel", &H::updater_cancel},
};

}  // namespace

std::span<const OperationEntry> operation_table() { return kOperations; }

const OperationEntry* find_operation(std::string_view name) {
  auto it = std::find_if(std::begin(kOperations), std::end(kOperations),
                         [&](const OperationEntry& e) { return e.name == name; });
  return it == std::end(kOperations) ? nullptr : &*it;
}

}  // namespace app_lib::dispatch
