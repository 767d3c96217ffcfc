// The credentials file a sign-in against the stand-in service would have left, for tests
// that start from a signed-in account.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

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

// The stand-in with a hook that tests set and clear at any time: `hook(method, path)` runs on
// the stand-in's thread after it has answered a request and before the client reads the
// answer, so a test can act at a known point of the client's work.
class HookedStandIn {
 public:
  using Hook = std::function<void(std::string_view method, std::string_view path)>;

  HookedStandIn()
      : service_(kelvo::standin::Options{.on_request = [this](std::string_view method, std::string_view path, int) {
          Hook hook;
          {
            std::lock_guard lock(mutex_);
            hook = hook_;
          }
          if (hook) hook(method, path);
        }}) {}

  kelvo::standin::StandIn& service() { return service_; }
  void on_request(Hook hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }

 private:
  std::mutex mutex_;
  Hook hook_;
  kelvo::standin::StandIn service_;  // last: stopped before the hook it calls goes away
};

}  // namespace kelvo_client::test_support
