// shell/opener.h - opening an address in the user's default application.
//
// Only addresses of the form "mailto:", "tel:", "http://" or "https://" followed by a word
// character and at least one more character are opened; xdg-open gets the address as one
// argv entry, never through a shell. Runs on the GTK main thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"

namespace app_lib::shell {

bool may_open(std::string_view address);

// open_address() - fails with "Not allowed to open {address}" for a refused address (named
// without its query and fragment, which may hold a token, and cut at a line break), or
// with the reason xdg-open could not be started. With `record_to` set (the test hook), the
// address is appended to that file as one line instead.
kelvo_client::support::Status open_address(std::string_view address, const std::optional<std::string>& record_to);

}  // namespace app_lib::shell
