// The credentials file a sign-in against the stand-in service would have left, for tests
// that start from a signed-in account.
#pragma once

#include <string>

#include "auth/credentials.h"
#include "standin/standin.h"

namespace kelvo_client::test_support {

// The record a sign-in as `email` that received `tokens` stores (no site names yet).
inline auth::StoredCredentials stored_session(const std::string& email, const kelvo::standin::IssuedTokens& tokens) {
  auth::StoredCredentials record;
  record.email = email;
  record.tokens.access_token = tokens.access_token;
  record.tokens.refresh_token = tokens.refresh_token;
  record.tokens.access_token_expires_at = tokens.expires_at;
  record.tokens.user_id = tokens.user_id;
  record.user_id = tokens.user_id;
  return record;
}

}  // namespace kelvo_client::test_support
