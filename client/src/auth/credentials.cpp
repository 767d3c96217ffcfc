/*
 * Keeps the sign-in record as JSON on disk and judges token expiry in memory. Loading parses the
 * file into a fresh object, and saving serialises the object before replacing the file. No state
 * is held between calls, so a caller must save again after changing its record.
 */
#include "auth/credentials.h"

#include "support/debug.h"
#include "support/files.h"
#include "support/log.h"

namespace kelvo_client::auth {

namespace fs = std::filesystem;
using support::Result;
using support::Status;

bool TokenPair::is_access_expired(const support::Clock& clock) const {
  if (!access_token_expires_at) return false;
  std::int64_t now = clock.unix_seconds();
  auto unow = static_cast<std::uint64_t>(now < 0 ? 0 : now);
  // The margin is added to the clock, since subtracting it from a small unsigned expiry would
  // wrap. An expiry of 1000 counts as expired from 940 on.
  return unow + 60 >= *access_token_expires_at;
}

Result<std::optional<StoredCredentials>> StoredCredentials::load(const fs::path& path) {
  // Absence is told apart here, so a later read failure is an error and not a signed-out state.
  if (!support::file_exists(path)) return std::optional<StoredCredentials>{};
  KELVO_TRY_ASSIGN(std::string text, support::read_text_file(path).with_context([&] {
    return "Failed to read credentials from " + support::debug_path(path);
  }));
  KELVO_TRY_ASSIGN(StoredCredentials stored,
                   support::json::from_str<StoredCredentials>(text).context("Failed to parse credentials"));
  support::log::debug(kLogTarget, "Loaded credentials for {}", masked_email(stored.email));
  return std::optional<StoredCredentials>(std::move(stored));
}

Status StoredCredentials::save(const fs::path& path) const {
  KELVO_TRY_ASSIGN(std::string text, support::json::to_pretty_string(*this));
  // A bare file name has no parent folder to create.
  if (path.has_parent_path()) KELVO_TRY(support::create_dirs(path.parent_path()));
  KELVO_TRY(support::replace_file(path, text, support::FileMode::OwnerOnly));
  support::log::debug(kLogTarget, "Saved credentials to {}", support::debug_path(path));
  return {};
}

Status StoredCredentials::remove(const fs::path& path) {
  // Through a link the tokens live in its target, where save() wrote them.
  KELVO_TRY_ASSIGN(bool removed, support::remove_file(path));
  if (removed) support::log::info(kLogTarget, "Deleted credentials");
  return {};
}

std::string masked_email(std::string_view email) {
  // The last @ starts the domain, so an earlier one in the local part stays masked.
  auto at = email.rfind('@');
  if (at == std::string_view::npos) return "***";
  std::string out;
  // Only an ASCII first character: a lone lead byte would not be UTF-8.
  if (at > 0 && static_cast<unsigned char>(email.front()) < 0x80) out += email.front();
  out += "***";
  out += email.substr(at);
  return out;
}

}  // namespace kelvo_client::auth
