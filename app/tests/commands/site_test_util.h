// Small pieces the site command tests share: stand-in replies put in place of its own.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include "standin/standin.h"

namespace app_lib::commands::site_testing {

using kelvo::standin::Fault;
using kelvo::standin::Json;

// A refusal body of the stand-in's shape, and the text the request path makes of it.
inline constexpr const char* kRefusal = R"({"success":false,"data":null,"error":"boom"})";
inline std::string refused(int status, std::string_view reason) {
  return fmt::format("Request failed: {} {} - {}", status, reason, kRefusal);
}

// A 200 reply with this payload, in place of the stand-in's own.
inline Fault replying(Json data) {
  return Fault::with_status(200, Json{{"success", true}, {"data", std::move(data)}}.dump());
}

}  // namespace app_lib::commands::site_testing
