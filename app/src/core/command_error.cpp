/*
 * Turns command failures into display text and library errors into command errors. The two
 * converters store message text without a case label; display() adds the label later, so a label
 * stored in the text would show twice.
 */
#include "core/command_error.h"

#include <fmt/format.h>

namespace app_lib::core {

std::string CommandError::display() const {
  switch (kind_) {
    case Kind::NotAuthenticated: return "Not authenticated";
    case Kind::InvalidCredentials: return "Invalid credentials";
    case Kind::EmailAlreadyExists: return "Email already exists";
    case Kind::WeakPassword: return fmt::format("Weak password: {}", text_);
    case Kind::Network: return fmt::format("Network error: {}", text_);
    case Kind::Server: return fmt::format("Server error: {}", text_);
    case Kind::Internal: return fmt::format("Internal error: {}", text_);
    case Kind::NoFolderSelected: return "No folder selected";
    case Kind::SessionExpired: return "Session expired";
    case Kind::SyncFailed: return fmt::format("Sync failed: {}", text_);
  }
  // The switch has no default, so compilers can warn about an unhandled Kind; this return covers a
  // value outside the enumerators.
  return "Internal error: unknown command error";
}

CommandError internal_error(std::string_view prefix, const kelvo_client::support::Error& error) {
  return CommandError::internal(fmt::format("{}: {}", prefix, error.message()));
}

CommandError server_error(const kelvo_client::support::Error& error) { return CommandError::server(error.message()); }

}  // namespace app_lib::core
