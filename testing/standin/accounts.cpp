// Accounts and tokens, service status, subdomain and custom domain.
#include <openssl/evp.h>

#include <algorithm>

#include "standin/service.h"

namespace kelvo::standin {

// Access and refresh tokens are stored and looked up under the SHA-256 hex of their text, so the
// two token maps hold no plain token. A lookup that skipped this step would find nothing.
std::string token_key(std::string_view token) { return sha256_hex(token); }

// PBKDF2 with HMAC-SHA256 over password and salt, returned as 64 lower-case hex digits. login()
// recomputes it with the stored salt and compares the strings, so changing the round count or the
// hash makes digests that are already stored stop matching.
std::string password_digest(std::string_view password, std::string_view salt) {
  unsigned char digest[32];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        kPasswordRounds, EVP_sha256(), sizeof digest, digest) != 1) {
    die("PBKDF2 failed");
  }
  // The high half of the byte is written first: 0xa7 gives 10 and 7, so "a7".
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : digest) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0f]);
  }
  return out;
}

// ---- tokens (mutex held) ----

IssuedTokens StandIn::Impl::issue(const Account& account, std::uint64_t chain) {
  // `chain` ties together the tokens of one sign-in. login() and signup() pass a fresh number and
  // refresh() passes the old one on, which lets logout() find everything that came from the same
  // sign-in.
  IssuedTokens tokens;
  tokens.access_token = "at_" + random_hex(24);
  tokens.refresh_token = "rt_" + random_hex(24);
  tokens.expires_in = lifetime;
  tokens.expires_at = now() + lifetime;
  tokens.user_id = account.user_id;
  // The plain tokens leave only in the returned value. The expiry time is fixed here, so a later
  // change of the lifetime doesn't reach tokens already issued.
  access_tokens[token_key(tokens.access_token)] = {account.email, chain, tokens.expires_at, false, false};
  refresh_tokens[token_key(tokens.refresh_token)] = {account.email, chain, RefreshState::Valid};
  if (store) changes.records = true;
  return tokens;
}

// The caller must have checked that the email is free, as signup() and create_account() do: the
// assignment at the end would replace an existing account along with its user id and domains.
Account& StandIn::Impl::create(const std::string& email, const std::string& password) {
  Account account;
  account.email = email;
  account.password_salt = random_hex(16);
  // The salt has to be set before this line, since the digest is computed from it.
  account.password_digest = password_digest(password, account.password_salt);
  account.user_id = "usr_" + random_hex(8);
  account.structure = empty_structure();
  // Written with the next request, so that its files never reach the folder before it.
  if (store) changes.records = true;
  return accounts[email] = std::move(account);
}

// The switches change key names and drop fields in the reply; the IssuedTokens value itself stays
// complete. `expires_at` isn't sent, so a client has to work it out from the expires-in seconds.
Json StandIn::Impl::token_payload(const IssuedTokens& tokens) const {
  Json data = Json::object();
  data[camel_tokens ? "accessToken" : "access_token"] = tokens.access_token;
  data[camel_tokens ? "refreshToken" : "refresh_token"] = tokens.refresh_token;
  if (!omit_expires_in) data[camel_tokens ? "expiresIn" : "expires_in"] = tokens.expires_in;
  if (!omit_user_id) data[camel_tokens ? "userId" : "user_id"] = tokens.user_id;
  return data;
}

// A token fails when it is unknown, revoked, marked expired or past its time. The end is
// exclusive: issued at 1000 with a lifetime of 60, it is valid at 1059 and no longer at 1060.
bool StandIn::Impl::access_valid(const std::string& token) const {
  auto it = access_tokens.find(token_key(token));
  if (it == access_tokens.end()) return false;
  const AccessToken& info = it->second;
  return !info.revoked && !info.expired && now() < info.expires_at;
}

std::optional<std::string> StandIn::Impl::bearer(const RecordedRequest& request) {
  auto header = request.header("Authorization");
  // The scheme is matched exactly, with one space and in this case; "bearer x" counts as no token.
  // The 7 below is the length of this prefix.
  if (!header || !header->starts_with("Bearer ")) return std::nullopt;
  return header->substr(7);
}

// The signed-in account of an authenticated request, or none with a 401 in `refusal`.
Account* StandIn::Impl::authenticate(const RecordedRequest& request, Reply& refusal) {
  auto token = bearer(request);
  // `refusal` is written only on this path, so callers test the returned pointer and not the
  // reply.
  if (!token || !access_valid(*token)) {
    refusal = failure(401, "Unauthorized");
    return nullptr;
  }
  // access_valid() has just found this token, so the inner lookup succeeds. The pointer leads into
  // `accounts` and is meant to be used while the mutex is still held.
  return &accounts.at(access_tokens.at(token_key(*token)).email);
}

// ---- auth endpoints ----

Reply StandIn::Impl::login(const RecordedRequest& request) {
  // A request without a usable JSON body goes on as a JSON null.
  auto body = request.json().value_or(nullptr);
  auto email = text_field(body, "email");
  auto password = text_field(body, "password");
  if (!email || !password) return failure(400, "email and password are required");
  auto it = accounts.find(*email);
  // An unknown email and a wrong password get the same answer. The end test must come first,
  // because the right side reads the account.
  if (it == accounts.end() || it->second.password_digest != password_digest(*password, it->second.password_salt)) {
    return failure(401, "Invalid credentials");
  }
  // A new chain number for each login keeps two logins of one account apart: signing out of one
  // leaves the other working.
  return ok(token_payload(issue(it->second, next_chain++)));
}

Reply StandIn::Impl::signup(const RecordedRequest& request) {
  auto body = request.json().value_or(nullptr);
  auto email = text_field(body, "email");
  auto password = text_field(body, "password");
  // Signup errors carry a code and a message in a bare body, unlike the failure() replies of the
  // other endpoints.
  auto problem = [](const char* code, const char* message) {
    Json error = Json::object();
    error["error"] = code;
    error["message"] = message;
    return bare(400, error);
  };
  if (!email || !password) return problem("invalid_request", "Email and password are required");
  if (email->find('@') == std::string::npos) {
    return problem("invalid_email", "Invalid email address");
  }
  // This counts bytes, so a non-ASCII letter in UTF-8 counts more than once.
  if (password->size() < 8) {
    return problem("weak_password", "Password must be at least 8 characters");
  }
  // This check has to stay ahead of create(), which overwrites. The email is compared as sent,
  // with no trimming or change of case here.
  if (accounts.contains(*email)) {
    Json error = Json::object();
    error["error"] = "email_exists";
    error["message"] = "An account with this email already exists";
    return bare(409, error);
  }
  Account& account = create(*email, *password);
  Reply reply = ok(token_payload(issue(account, next_chain++)));
  reply.status = 201;
  return reply;
}

Reply StandIn::Impl::refresh(const RecordedRequest& request) {
  auto token = text_field(request.json().value_or(nullptr), "refreshToken");
  if (!token) return failure(400, "refreshToken is required");
  auto it = refresh_tokens.find(token_key(*token));
  if (it == refresh_tokens.end()) return failure(401, "Invalid refresh token");
  // Used and revoked tokens answer like unknown ones with 401, while an expired one gives 410, so
  // a client can tell the two cases apart.
  switch (it->second.state) {
    case RefreshState::Valid: break;
    case RefreshState::Used:
    case RefreshState::Revoked: return failure(401, "Invalid refresh token");
    case RefreshState::Expired: return failure(410, "Refresh token expired");
  }
  // A refresh token works once: the second request with it ends in the 401 above. The access token
  // issued with it isn't touched and lives on until its own expiry.
  it->second.state = RefreshState::Used;
  const Account& account = accounts.at(it->second.email);
  // Keeping the chain lets a later logout() end the renewed tokens together with the older ones.
  return ok(token_payload(issue(account, it->second.chain)));
}

Reply StandIn::Impl::logout(const RecordedRequest& request) {
  // An expired access token still names its session: signing out must end the refresh
  // token too, or a stolen copy of it would outlive the sign-out.
  auto token = bearer(request);
  // The map is searched directly, since access_valid() would turn an expired token away.
  auto it = token ? access_tokens.find(token_key(*token)) : access_tokens.end();
  // The revoked test makes a second sign-out with the same token answer 401.
  if (it == access_tokens.end() || it->second.revoked) return failure(401, "Unauthorized");
  std::uint64_t chain = it->second.chain;
  for (auto& [_, info] : access_tokens) {
    if (info.chain == chain) info.revoked = true;
  }
  for (auto& [_, info] : refresh_tokens) {
    // Used and expired tokens keep their state, so an expired one still answers 410 after the
    // sign-out and doesn't change to 401.
    if (info.chain == chain && info.state == RefreshState::Valid) {
      info.state = RefreshState::Revoked;
    }
  }
  return ok(nullptr);
}

Reply StandIn::Impl::status(const RecordedRequest& request) {
  // Without the header the service reports itself as connected and names no user. A header that is
  // present but doesn't hold a valid token goes on to authenticate() and gets a 401.
  if (!request.header("Authorization")) {
    Json body = Json::object();
    body["user_id"] = nullptr;
    body["connected"] = true;
    body["subdomain"] = nullptr;
    return bare(200, body);
  }
  Reply refusal;
  Account* account = authenticate(request, refusal);
  if (account == nullptr) return refusal;
  Json data = Json::object();
  // Both branches are wrapped in Json because the conditional operator needs one common type.
  data["user_id"] = hide_user_id ? Json(nullptr) : Json(account->user_id);
  data["connected"] = true;
  data["subdomain"] = optional_text(account->subdomain);
  return ok(data);
}

// ---- domains ----

std::string StandIn::Impl::site_url(const std::string& subdomain) {
  return "https://" + subdomain + "." + std::string(kSiteDomain);
}

// Without a domain the status and URL are null too, even if a status is stored; the CNAME target
// is sent either way.
Json StandIn::Impl::custom_domain_record(const Account& account) const {
  Json data = Json::object();
  data["domain"] = optional_text(account.custom_domain);
  data["status"] = account.custom_domain ? Json(account.custom_domain_status) : Json(nullptr);
  data["url"] = account.custom_domain ? Json("https://" + *account.custom_domain) : Json(nullptr);
  data["cname_target"] = std::string(StandIn::cname_target);
  return data;
}

Reply StandIn::Impl::get_subdomain(const RecordedRequest& request) {
  Reply refusal;
  Account* account = authenticate(request, refusal);
  if (account == nullptr) return refusal;
  Json data = Json::object();
  data["subdomain"] = optional_text(account->subdomain);
  data["url"] = account->subdomain ? Json(site_url(*account->subdomain)) : Json(nullptr);
  return ok(data);
}

bool StandIn::Impl::valid_subdomain(const std::string& name) {
  // The size test comes first so that front() and back() have a character to read. The upper bound
  // is the length limit of a DNS label.
  if (name.size() < 3 || name.size() > 63) return false;
  if (name.front() == '-' || name.back() == '-') return false;
  // Upper case is refused here, so claim_subdomain() lower-cases before it asks.
  return std::ranges::all_of(name, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

Reply StandIn::Impl::claim_subdomain(const RecordedRequest& request) {
  Reply refusal;
  Account* account = authenticate(request, refusal);
  if (account == nullptr) return refusal;
  auto asked = text_field(request.json().value_or(nullptr), "subdomain");
  if (!asked) return failure(400, "subdomain is required");
  // The service assigns its own spelling; the client must keep what comes back.
  std::string name = lower(trim(*asked));
  if (!valid_subdomain(name)) return failure(400, "Invalid subdomain");
  for (const auto& [email, other] : accounts) {
    // The account's own entry is skipped, so claiming the same name again succeeds. An unset
    // subdomain never equals a name.
    if (email != account->email && other.subdomain == name) {
      return failure(409, "Subdomain is already taken");
    }
  }
  account->subdomain = name;
  Json data = Json::object();
  data["subdomain"] = name;
  data["url"] = site_url(name);
  return ok(data);
}

Reply StandIn::Impl::get_custom_domain(const RecordedRequest& request) {
  Reply refusal;
  Account* account = authenticate(request, refusal);
  if (account == nullptr) return refusal;
  return ok(custom_domain_record(*account));
}

Reply StandIn::Impl::claim_custom_domain(const RecordedRequest& request) {
  Reply refusal;
  Account* account = authenticate(request, refusal);
  if (account == nullptr) return refusal;
  auto asked = text_field(request.json().value_or(nullptr), "domain");
  if (!asked) return failure(400, "domain is required");
  std::string domain = lower(trim(*asked));
  // Finding a dot first proves that the text isn't empty, which front() and back() need.
  // "example.com" passes; "localhost", ".com" and "a.com." don't.
  bool well_formed = domain.find('.') != std::string::npos && domain.front() != '.' && domain.back() != '.' &&
                     std::ranges::all_of(domain, [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
                     });
  if (!well_formed) return failure(400, "Invalid domain");
  for (const auto& [email, other] : accounts) {
    if (email != account->email && other.custom_domain == domain) {
      return failure(409, "Domain is already connected to another account");
    }
  }
  account->custom_domain = domain;
  // A claim sets the status back to pending, even when the account already had this domain.
  account->custom_domain_status = "pending";
  return ok(custom_domain_record(*account));
}

// ---- StandIn -----------------------------------------------------------------------------

// ---- accounts and tokens ----

IssuedTokens StandIn::create_account(const std::string& email, const std::string& password) {
  // The Impl methods called from here take no lock themselves, so the public method holds it until
  // it returns.
  std::lock_guard lock(impl_->mutex);
  if (impl_->accounts.contains(email)) die("account exists already: " + email);
  Account& account = impl_->create(email, password);
  return impl_->issue(account, impl_->next_chain++);
}

IssuedTokens StandIn::issue_tokens(const std::string& email) {
  std::lock_guard lock(impl_->mutex);
  // This starts a separate session without asking for a password; tokens issued earlier stay as
  // they are.
  return impl_->issue(impl_->account_or_die(email), impl_->next_chain++);
}

std::optional<std::string> StandIn::user_id(const std::string& email) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->accounts.find(email);
  // An unknown email gives no value here and doesn't end the program.
  if (it == impl_->accounts.end()) return std::nullopt;
  return it->second.user_id;
}

bool StandIn::has_account(const std::string& email) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accounts.contains(email);
}

void StandIn::set_access_token_lifetime(std::uint64_t seconds) {
  std::lock_guard lock(impl_->mutex);
  // This counts for tokens issued from now on. With 0 a token is already expired when it is
  // issued.
  impl_->lifetime = seconds;
}

void StandIn::expire_access_tokens(const std::string& email) {
  std::lock_guard lock(impl_->mutex);
  for (auto& [_, info] : impl_->access_tokens) {
    // Setting a flag leaves the stored expiry time alone. logout() looks at `revoked` only, so
    // these tokens can still sign out, and the refresh tokens aren't affected.
    if (info.email == email) info.expired = true;
  }
}

void StandIn::expire_refresh_tokens(const std::string& email) {
  std::lock_guard lock(impl_->mutex);
  for (auto& [_, info] : impl_->refresh_tokens) {
    // Only valid tokens change, so a used or revoked one goes on answering 401 where an expired
    // one answers 410.
    if (info.email == email && info.state == RefreshState::Valid) {
      info.state = RefreshState::Expired;
    }
  }
}

bool StandIn::access_token_valid(const std::string& access_token) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->access_valid(access_token);
}

bool StandIn::refresh_token_valid(const std::string& refresh_token) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->refresh_tokens.find(token_key(refresh_token));
  // Asking doesn't use the token up, unlike a refresh request.
  return it != impl_->refresh_tokens.end() && it->second.state == RefreshState::Valid;
}

void StandIn::use_camel_case_token_keys(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->camel_tokens = on;
}

void StandIn::omit_expires_in(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->omit_expires_in = on;
}

void StandIn::omit_user_id(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->omit_user_id = on;
}

void StandIn::hide_user_id_in_status(bool on) {
  std::lock_guard lock(impl_->mutex);
  // The status reply keeps the key with a null value, whereas omit_user_id() removes the key from
  // token replies.
  impl_->hide_user_id = on;
}

// ---- domains ----

std::optional<std::string> StandIn::subdomain(const std::string& email) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->account_or_die(email).subdomain;
}

void StandIn::set_subdomain(const std::string& email, std::optional<std::string> subdomain) {
  std::lock_guard lock(impl_->mutex);
  // The value is stored as given, without the spelling and ownership checks of a claim; no value
  // clears it.
  impl_->account_or_die(email).subdomain = std::move(subdomain);
}

std::optional<std::string> StandIn::custom_domain(const std::string& email) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->account_or_die(email).custom_domain;
}

void StandIn::set_custom_domain(const std::string& email, std::optional<std::string> domain, std::string status) {
  std::lock_guard lock(impl_->mutex);
  Account& account = impl_->account_or_die(email);
  account.custom_domain = std::move(domain);
  // The status is stored even when no domain is given, but custom_domain_record() then reports
  // null for it.
  account.custom_domain_status = std::move(status);
}

}  // namespace kelvo::standin
