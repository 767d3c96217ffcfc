// core/command_error.h - the one error of every interface command, and the result type
// commands return.
//
//   CommandResult<std::filesystem::path> folder = require_folder(state);
//   if (!folder) return folder.error();
//   KELVO_COMMAND_TRY_ASSIGN(auto idx, or_internal(Indexer::open(...), "Failed to open indexer"));
//   return or_server(state.api_client.publish());
//
// A command fails with exactly one of ten cases. The interface sees only the display text,
// and it tests some of those texts (ignoring case) to decide that the user must sign in
// again, so the texts never change. Texts carried by a case are a failure's outermost
// message only, never its chain of causes.
//
// Plain values; no shared state.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "support/error.h"
#include "support/json.h"

namespace app_lib::core {

class CommandError {
 public:
  // In the order of the interface contract.
  enum class Kind : std::uint8_t {
    NotAuthenticated,    // "Not authenticated"
    InvalidCredentials,  // "Invalid credentials"
    EmailAlreadyExists,  // "Email already exists"
    WeakPassword,        // "Weak password: {}"
    Network,             // "Network error: {}"
    Server,              // "Server error: {}"
    Internal,            // "Internal error: {}"
    NoFolderSelected,    // "No folder selected"
    SessionExpired,      // "Session expired"
    SyncFailed,          // "Sync failed: {}"
  };

  static CommandError not_authenticated() { return CommandError(Kind::NotAuthenticated, {}); }
  static CommandError invalid_credentials() { return CommandError(Kind::InvalidCredentials, {}); }
  static CommandError email_already_exists() { return CommandError(Kind::EmailAlreadyExists, {}); }
  static CommandError weak_password(std::string text) { return CommandError(Kind::WeakPassword, std::move(text)); }
  static CommandError network(std::string text) { return CommandError(Kind::Network, std::move(text)); }
  static CommandError server(std::string text) { return CommandError(Kind::Server, std::move(text)); }
  static CommandError internal(std::string text) { return CommandError(Kind::Internal, std::move(text)); }
  static CommandError no_folder_selected() { return CommandError(Kind::NoFolderSelected, {}); }
  static CommandError session_expired() { return CommandError(Kind::SessionExpired, {}); }
  static CommandError sync_failed(std::string text) { return CommandError(Kind::SyncFailed, std::move(text)); }

  Kind kind() const { return kind_; }
  // The carried text; empty for the cases that carry none.
  const std::string& text() const { return text_; }
  // What the interface is shown, e.g. "Internal error: Failed to open indexer: disk full".
  std::string display() const;

  friend bool operator==(const CommandError&, const CommandError&) = default;

 private:
  CommandError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

// The result of a command body. nodiscard like support::Result, so a dropped failure warns.
template <class T>
class [[nodiscard]] CommandResult : public std::expected<T, CommandError> {
  using Base = std::expected<T, CommandError>;

 public:
  using Base::Base;
  CommandResult() = default;
  CommandResult(CommandError e) : Base(std::unexpect, std::move(e)) {}  // NOLINT: implicit by design
  CommandResult(Base b) : Base(std::move(b)) {}                         // NOLINT
};

// A failure of local work: CommandError::Internal "{prefix}: {outermost message}".
CommandError internal_error(std::string_view prefix, const kelvo_client::support::Error& error);

// A failure of a service request: CommandError::Server with the outermost message.
CommandError server_error(const kelvo_client::support::Error& error);

// map_failure() - a library result as a command result: a value passes unchanged, a failure
// becomes `to_error(failure)`.
template <class T, class ToError>
CommandResult<T> map_failure(kelvo_client::support::Result<T> result, ToError&& to_error) {
  if (!result) return CommandError(to_error(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// Local work: a failure becomes internal_error(prefix, failure).
template <class T>
CommandResult<T> or_internal(kelvo_client::support::Result<T> result, std::string_view prefix) {
  return map_failure(std::move(result), [prefix](const auto& e) { return internal_error(prefix, e); });
}

// Service requests: a failure becomes server_error(failure).
template <class T>
CommandResult<T> or_server(kelvo_client::support::Result<T> result) {
  return map_failure(std::move(result), [](const auto& e) { return server_error(e); });
}

// The failure of a structure save as "Internal error: Failed to save structure: {}"; a
// success passes through.
template <class T>
CommandResult<T> structure_save_result(kelvo_client::support::Result<T> result) {
  return or_internal(std::move(result), "Failed to save structure");
}

}  // namespace app_lib::core

// Returns the error of a CommandResult expression from the enclosing command.
#define KELVO_COMMAND_TRY(expr)                                  \
  do {                                                           \
    if (auto&& kelvo_cmd_r = (expr); !kelvo_cmd_r.has_value())   \
      return ::app_lib::core::CommandError(kelvo_cmd_r.error()); \
  } while (0)

// `KELVO_COMMAND_TRY_ASSIGN(auto x, expr);` declares x from a CommandResult's value, or
// returns its error from the enclosing command.
#define KELVO_COMMAND_TRY_ASSIGN(decl, expr) \
  KELVO_COMMAND_TRY_ASSIGN_IMPL(KELVO_CONCAT(kelvo_cmd_try_, __LINE__), decl, expr)
#define KELVO_COMMAND_TRY_ASSIGN_IMPL(tmp, decl, expr)                                \
  auto tmp = (expr);                                                                  \
  if (!tmp.has_value()) return ::app_lib::core::CommandError(std::move(tmp.error())); \
  decl = std::move(*tmp)

namespace kelvo_client::support::json {

// A command error travels as the JSON string of its display text.
template <>
struct Codec<app_lib::core::CommandError> {
  static std::string expected() { return "a string"; }
  static Status write(const app_lib::core::CommandError& error, Value& out) {
    out = error.display();
    return {};
  }
};

}  // namespace kelvo_client::support::json
