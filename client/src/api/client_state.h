// api/client_state.h - the state that every copy of an ApiClient shares (private to api/).
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "api/client.h"
#include "api/http.h"
#include "auth/credentials.h"
#include "support/clock.h"

namespace kelvo_client::api::client {

// One token refresh on the network; callers holding the same refresh token wait for it
// and take its outcome instead of sending that token a second time.
struct RefreshFlight {
  std::string refresh_token;
  bool done = false;
  support::Status result;
};

struct ApiClient::Shared {
  std::shared_ptr<HttpClient> http;
  std::shared_ptr<support::Clock> clock;

  // Guards `credentials`. Exclusive for every change, which is saved to the file while it
  // is held; shared only for copying values out.
  mutable std::shared_mutex credentials_lock;
  std::optional<auth::StoredCredentials> credentials;
  // A refreshed pair that could not be saved (the old refresh token in the file is spent):
  // saved again after the next successful request. Changed under credentials_lock held
  // exclusively; read without it first, so a request costs no exclusive lock.
  std::atomic<bool> save_pending{false};

  // Guards `flight`; taken before credentials_lock when both are needed.
  std::mutex refresh_mutex;
  std::condition_variable refresh_done;
  std::shared_ptr<RefreshFlight> flight;
};

}  // namespace kelvo_client::api::client
