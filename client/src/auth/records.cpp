/*
 * Turns a token reply into a TokenPair whose expiry is an absolute time, and checks both token
 * texts before they are used in a header. Neither function calls the other, so the check is a
 * separate step for the caller.
 */
#include "auth/records.h"

#include <limits>

#include "auth/errors.h"
#include "support/ascii.h"

namespace kelvo_client::auth {

TokenPair AuthResponse::into_token_pair(const support::Clock& clock) && {
  // A clock before 1970 counts as 0; cast as it is, a negative time would become a huge number and
  // push the expiry to the maximum.
  std::int64_t now = clock.unix_seconds();
  auto unow = static_cast<std::uint64_t>(now < 0 ? 0 : now);
  TokenPair pair;
  pair.access_token = std::move(access_token);
  pair.refresh_token = std::move(refresh_token);
  // Saturating: a lifetime past the end of time must not wrap into an expiry long gone.
  const std::uint64_t lifetime = expires_in.value_or(kDefaultExpiresIn);
  // Subtracting from the maximum keeps the test itself from wrapping. At time 1000 with no
  // lifetime given, the expiry is 1900.
  pair.access_token_expires_at = lifetime > std::numeric_limits<std::uint64_t>::max() - unow
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : unow + lifetime;
  pair.user_id = std::move(user_id);
  return pair;
}

support::Status check_token_text(std::string_view access_token, std::string_view refresh_token) {
  if (!support::is_visible_ascii(access_token)) {
    return AuthErrorKind::server("The service sent an access token that is not visible ASCII").to_error();
  }
  if (!support::is_visible_ascii(refresh_token)) {
    return AuthErrorKind::server("The service sent a refresh token that is not visible ASCII").to_error();
  }
  return {};
}

}  // namespace kelvo_client::auth
