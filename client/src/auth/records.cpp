#include "auth/records.h"

namespace kelvo_client::auth {

TokenPair AuthResponse::into_token_pair(const support::Clock& clock) && {
  std::int64_t now = clock.unix_seconds();
  auto unow = static_cast<std::uint64_t>(now < 0 ? 0 : now);
  TokenPair pair;
  pair.access_token = std::move(access_token);
  pair.refresh_token = std::move(refresh_token);
  pair.access_token_expires_at = unow + expires_in.value_or(kDefaultExpiresIn);
  pair.user_id = std::move(user_id);
  return pair;
}

}  // namespace kelvo_client::auth
