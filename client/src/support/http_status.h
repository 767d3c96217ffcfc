// support/http_status.h - HTTP status as people read it: "409 Conflict".
#pragma once

#include <string>
#include <string_view>

namespace kelvo_client::support {

// The standard reason phrase, or "" for a code without one.
std::string_view reason_phrase(int code);

// "<code> <reason>", with "<unknown status code>" where no reason phrase exists.
std::string status_text(int code);

}  // namespace kelvo_client::support
