// commands/account.h - the account commands: sign in, sign up, sign out, who is signed in,
// and a current access token for the interface's own requests.
//
//   CommandResult<AuthResponse> who = login(state, "me@site.test", password);
//   // {"email":"me@site.test","user_id":"u_1"} or "Invalid credentials"
//
// The sign-in itself (requests, credentials file, token refresh) is the client's; these
// bodies log the attempt, sort a failure into its CommandError case and shape the answer.
// Log lines (target app_lib::commands) show the email masked, never a password or token.
//
// Threads: any worker; nothing here is serialised, the client's credentials lock is the
// only coordination (logout first ends a watch run through stop_watch_internal).
#pragma once

#include <optional>
#include <string>

#include "core/app_state.h"
#include "core/command_error.h"
#include "core/records.h"
#include "support/error.h"

namespace app_lib::commands {

using core::AppState;
using core::AuthResponse;
using core::CommandResult;

// login() - signs in. Failures, by the words of the client's failure text (lower-cased):
// "invalid" or "credential" -> InvalidCredentials; "network" -> Network; else Server, each
// carrying that text.
CommandResult<AuthResponse> login(AppState& state, std::string email, std::string password);

// signup() - creates the account and signs in. Failures: "email" with "exist" ->
// EmailAlreadyExists; "password" or "weak" -> WeakPassword; "network" -> Network; else
// Server, each carrying the client's failure text.
CommandResult<AuthResponse> signup(AppState& state, std::string email, std::string password);

// logout() - stops a watch run, then signs out (the notice to the service may fail
// unnoticed). Internal with the file system's text when the credentials file cannot be
// removed; the account then stays signed in and the watch run stays stopped.
CommandResult<void> logout(AppState& state);

// check_auth() - the signed-in account, or null. Never fails: a user id that cannot be
// had is null.
CommandResult<std::optional<AuthResponse>> check_auth(AppState& state);

// get_access_token() - an access token valid for at least 60 more seconds (refreshed when
// needed), or null on any failure.
CommandResult<std::optional<std::string>> get_access_token(AppState& state);

}  // namespace app_lib::commands
