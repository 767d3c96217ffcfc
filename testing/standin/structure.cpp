// The project structure document with its versions.
#include "standin/service.h"

namespace kelvo::standin {

// ---- structure, build, publish ----

Json StandIn::Impl::structure_record(const Account& account) const {
  // Both the read and the accepted write answer with this record, so a client learns the new
  // version from the reply to its own write and can use it as the next baseVersion.
  Json data = Json::object();
  data["structure"] = account.structure;
  data["version"] = account.structure_version;
  data["updatedAt"] = account.structure_updated_at;
  return data;
}

// authenticate either returns the account or returns null with refusal filled in, so refusal is
// sent only on the null path.
Reply StandIn::Impl::get_structure(const RecordedRequest& request) {
  Reply refusal;
  Account* account = authenticate(request, refusal);
  if (account == nullptr) return refusal;
  return ok(structure_record(*account));
}

Reply StandIn::Impl::put_structure(const RecordedRequest& request) {
  Reply refusal;
  Account* account = authenticate(request, refusal);
  if (account == nullptr) return refusal;
  // A body that yields no JSON becomes a JSON null, which fails the is_object check below and gets
  // the same 400 as a missing field.
  auto body = request.json().value_or(nullptr);
  // The order matters: is_object comes before any key lookup, and each contains comes before its
  // operator[], which on this non-const value would insert a missing key. The integer check keeps
  // a baseVersion such as "3" or 3.5 away from the get below.
  if (!body.is_object() || !body.contains("structure") || !body["structure"].is_object() ||
      !body.contains("baseVersion") || !body["baseVersion"].is_number_integer()) {
    return failure(400, "structure and baseVersion are required");
  }
  auto base = body["baseVersion"].get<std::int64_t>();
  // Optimistic locking: the writer names the version its edit started from. With version 3 stored,
  // a write based on 3 is kept as version 4; a second write also based on 3 then gets 409 and
  // changes nothing.
  if (base != account->structure_version) {
    return failure(409, "Version conflict: base version " + std::to_string(base) + ", current version " +
                            std::to_string(account->structure_version));
  }
  account->structure = body["structure"];
  account->structure_version += 1;
  account->structure_updated_at = static_cast<std::int64_t>(now());
  return ok(structure_record(*account));
}

// ---- StandIn -----------------------------------------------------------------------------

// ---- structure ----

void StandIn::set_project_structure(const std::string& email, Json structure, std::int64_t version) {
  std::lock_guard lock(impl_->mutex);
  Account& account = impl_->account_or_die(email);
  account.structure = std::move(structure);
  // The version is stored as given, without the conflict check or the increment of put_structure,
  // so a test can start from any number.
  account.structure_version = version;
  account.structure_updated_at = static_cast<std::int64_t>(impl_->now());
}

std::optional<Json> StandIn::project_structure(const std::string& email) const {
  std::lock_guard lock(impl_->mutex);
  const Account& account = impl_->account_or_die(email);
  // Version 0 stands for "nothing stored", so the structure is not returned even if one was set
  // with that version. From there an accepted write has to name base 0 and produces version 1.
  if (account.structure_version == 0) return std::nullopt;
  return account.structure;
}

std::int64_t StandIn::project_structure_version(const std::string& email) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->account_or_die(email).structure_version;
}

}  // namespace kelvo::standin
