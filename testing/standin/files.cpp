// Stored files: the batch, the presigned upload addresses, deletion and the file manifest.
#include <algorithm>

#include "standin/service.h"

namespace kelvo::standin {

// ---- files ----

Reply StandIn::Impl::batch(const RecordedRequest& request) {
  // Each operation is judged alone and in order: a bad one becomes an error entry in the results
  // while the rest go on, and the reply as a whole is still ok. Just a failed login or a malformed
  // body refuses the entire batch.
  Reply refusal;
  Account* account = authenticate(request, refusal);
  if (account == nullptr) return refusal;
  // A body that yields no JSON becomes null, which fails the is_object() test and gets the same
  // 400 as a missing list.
  auto body = request.json().value_or(nullptr);
  if (!body.is_object() || !body.contains("operations") || !body["operations"].is_array()) {
    return failure(400, "operations is required");
  }
  Json results = Json::array();
  std::uint32_t uploaded = 0, unchanged = 0, deleted = 0, errors = 0;
  for (const Json& op : body["operations"]) {
    Json result = Json::object();
    auto id = text_field(op, "id");
    auto path = text_field(op, "path");
    auto kind = text_field(op, "op");
    // Echoed before any check, so a rejected operation can still be matched to its request; a
    // missing field shows as "".
    result["id"] = id.value_or("");
    result["path"] = path.value_or("");
    auto error = [&](std::string_view message) {
      result["status"] = "error";
      result["error"] = message;
      ++errors;
    };
    if (!id || !path || !kind) {
      error("Invalid operation");
    } else if (*kind == "delete") {
      // Deleting an absent path also reports "deleted" and counts as such, unlike delete_file(),
      // which tells the two cases apart.
      account->files.erase(*path);
      changed_file(account->email, *path);
      result["status"] = "deleted";
      ++deleted;
    } else if (*kind != "put") {
      error("Unknown operation: " + *kind);
    } else if (auto hash = text_field(op, "hash"); !hash || !op.contains("size") || !op["size"].is_number_integer()) {
      // The size is checked for its type alone; the stored size later comes from the uploaded
      // body.
      error("Invalid operation");
    } else if (auto failing = batch_failures.find(*path); failing != batch_failures.end()) {
      // Tested before the stored hash, so a path set to fail does so even when its content is
      // unchanged.
      error(failing->second);
    } else if (auto stored = account->files.find(*path);
               stored != account->files.end() && stored->second.sha256 == *hash) {
      result["status"] = "unchanged";
      ++unchanged;
    } else {
      // Nothing is stored yet. The slot remembers account, path and expected hash under a fresh
      // secret, and the file appears once upload() receives matching bytes. Until then the stored
      // version stays in place.
      std::string secret = random_hex(16);
      uploads[secret] = {account->email, *path, *hash, false, std::nullopt};
      if (auto refused = upload_refusals.find(*path); refused != upload_refusals.end()) {
        // The refusal is copied into the slot, so clearing upload_refusals later does not free an
        // address already handed out.
        uploads[secret].refusal = refused->second;
      }
      result["status"] = "uploaded";
      result["upload_url"] = base_url() + std::string(kUploadPrefix) + secret;
      result["upload_id"] = "up_" + std::to_string(next_upload++);
      result["hash"] = *hash;
      ++uploaded;
    }
    results.push_back(std::move(result));
  }
  // Every operation raises exactly one counter, so the four add up to the number of results: two
  // new puts, one unchanged and one delete give 2, 1, 1 and 0 errors.
  Json stats = Json::object();
  stats["uploaded"] = uploaded;
  stats["unchanged"] = unchanged;
  stats["deleted"] = deleted;
  stats["errors"] = errors;
  Json data = Json::object();
  data["results"] = std::move(results);
  data["stats"] = std::move(stats);
  return ok(data);
}

// The presigned address: no token, no envelope; the address itself is the permission.
Reply StandIn::Impl::upload(const RecordedRequest& request) {
  // Expects a path that begins with kUploadPrefix; what follows is the key into uploads.
  std::string secret = request.path.substr(kUploadPrefix.size());
  auto it = uploads.find(secret);
  if (it == uploads.end()) return text(404, "NoSuchUpload: unknown upload address");
  Upload& slot = it->second;
  // Comes before the used test, so a refused address keeps giving its set answer. Every rejection
  // from here down to the digest check leaves the slot unused, and the client may try the same
  // address again.
  if (slot.refusal) return text(slot.refusal->first, slot.refusal->second);
  if (slot.used) return text(403, "AccessDenied: upload address already used");
  if (request.header("Authorization")) {
    return text(400, "InvalidArgument: an upload address takes no Authorization header");
  }
  if (request.header("Content-Type") != "application/octet-stream") {
    return text(400, "InvalidArgument: Content-Type must be application/octet-stream");
  }
  auto announced = request.header("x-amz-meta-sha256");
  // A missing header compares unequal too and gets this 403.
  if (announced != slot.hash) {
    return text(403, "SignatureDoesNotMatch: x-amz-meta-sha256 differs from the batch hash");
  }
  std::string actual = sha256_hex(request.body);
  // Hashes are compared as text, so the batch must have sent its hash in the form sha256_hex()
  // writes.
  if (actual != slot.hash) {
    return text(400, "BadDigest: the body does not match x-amz-meta-sha256");
  }
  // The address is spent here even if the account no longer exists, in which case nothing is
  // stored and the reply is still 200.
  slot.used = true;
  auto account = accounts.find(slot.email);
  if (account != accounts.end()) {
    StoredFile file;
    file.sha256 = actual;
    file.size = static_cast<std::int64_t>(request.body.size());
    file.bytes = request.body;
    file.content_type = content_type_for(slot.path);
    file.uploaded_at = static_cast<std::int64_t>(now());
    account->second.files[slot.path] = std::move(file);
    changed_file(slot.email, slot.path);
  }
  return text(200, "");
}

Reply StandIn::Impl::delete_file(const RecordedRequest& request) {
  Reply refusal;
  Account* account = authenticate(request, refusal);
  if (account == nullptr) return refusal;
  auto path = text_field(request.json().value_or(nullptr), "path");
  if (!path) return failure(400, "path is required");
  bool erased = account->files.erase(*path) > 0;
  changed_file(account->email, *path);
  std::string key = *path;
  // Drops one leading slash so that the join gives a single one: user id "u1" and "/docs/a.md"
  // make "u1/docs/a.md". The lookup above used the path as sent.
  if (key.starts_with('/')) key.erase(0, 1);
  Json data = Json::object();
  data["status"] = erased ? "deleted" : "not_found";
  data["key"] = account->user_id + "/" + key;
  return ok(data);
}

// Pages through the account's files in path order, with a cursor standing for the position to
// resume at. Five files with a page size of 2 give pages starting at 0, 2 and 4, the last holding
// one file and a null cursor.
Reply StandIn::Impl::manifest(const RecordedRequest& request) {
  Reply refusal;
  Account* account = authenticate(request, refusal);
  if (account == nullptr) return refusal;
  std::size_t offset = 0;
  if (auto cursor = request.query_value("cursor")) {
    // A cursor issued to another account gets the same answer as an unknown one. Looking it up
    // does not remove it, so a page can be asked for again.
    auto it = cursors.find(*cursor);
    if (it == cursors.end() || it->second.email != account->email) {
      return failure(400, "Invalid cursor");
    }
    offset = it->second.offset;
  }
  // With a size of 0 a page would be empty yet truncated, and its cursor would point back to the
  // same offset without end.
  std::size_t size = std::max<std::size_t>(page_size, 1);
  Json files = Json::array();
  std::size_t index = 0;
  for (const auto& [path, file] : account->files) {
    if (index++ < offset) continue;
    if (files.size() == size) break;
    Json entry = Json::object();
    entry["path"] = path;
    entry["size"] = file.size;
    entry["sha256"] = file.sha256;
    entry["uploadedAt"] = file.uploaded_at;
    entry["contentType"] = file.content_type;
    files.push_back(std::move(entry));
  }
  // Has to be read before files is moved into data below.
  std::size_t next = offset + files.size();
  bool truncated = next < account->files.size();
  Json data = Json::object();
  data["files"] = std::move(files);
  if (truncated) {
    // Opaque and URL-safe: the client passes it back without percent-encoding.
    std::string cursor = "mc_" + random_hex(12);
    cursors[cursor] = {account->email, next};
    data["cursor"] = cursor;
  } else {
    data["cursor"] = nullptr;
  }
  data["truncated"] = truncated;
  return ok(data);
}

// ---- StandIn -----------------------------------------------------------------------------

// ---- files ----

std::map<std::string, StoredFile> StandIn::files(const std::string& email) const {
  // The copy is made while the lock is held, so later requests do not alter what the caller got.
  std::lock_guard lock(impl_->mutex);
  return impl_->account_or_die(email).files;
}

std::map<std::string, StoredFile> StandIn::file_records(const std::string& email) const {
  std::lock_guard lock(impl_->mutex);
  std::map<std::string, StoredFile> records;
  for (const auto& [path, file] : impl_->account_or_die(email).files) {
    // Hash and size still describe the stored content although bytes is emptied. The source is
    // already sorted, so each record goes in at the end without a search.
    StoredFile record = file;
    record.bytes.clear();
    records.emplace_hint(records.end(), path, std::move(record));
  }
  return records;
}

std::optional<StoredFile> StandIn::file(const std::string& email, const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  const auto& files = impl_->account_or_die(email).files;
  auto found = files.find(path);
  if (found == files.end()) return std::nullopt;
  return found->second;
}

void StandIn::set_files(const std::string& email, std::map<std::string, StoredFile> files) {
  std::lock_guard lock(impl_->mutex);
  // Replaces the whole set and takes each record as given: hash, size and content type are not
  // worked out again, so the caller must supply matching ones.
  impl_->account_or_die(email).files = std::move(files);
  impl_->changed_files(email);
}

void StandIn::put_file(const std::string& email, const std::string& path, std::string bytes) {
  StoredFile file;
  // Hash and size must be taken before bytes is moved away. This work needs no shared state, so
  // the lock is taken after it, ahead of the clock and the account.
  file.sha256 = sha256_hex(bytes);
  file.size = static_cast<std::int64_t>(bytes.size());
  file.bytes = std::move(bytes);
  file.content_type = content_type_for(path);
  std::lock_guard lock(impl_->mutex);
  file.uploaded_at = static_cast<std::int64_t>(impl_->now());
  impl_->account_or_die(email).files[path] = std::move(file);
  impl_->changed_file(email, path);
}

void StandIn::fail_batch_path(const std::string& path, std::string error) {
  std::lock_guard lock(impl_->mutex);
  // Keyed by path alone, so it applies to every account until cleared; a second call for the same
  // path replaces the message.
  impl_->batch_failures[path] = std::move(error);
}

void StandIn::refuse_path_uploads(const std::string& path, int status, std::string body) {
  std::lock_guard lock(impl_->mutex);
  // Affects addresses that batch() hands out from now on; refuse_upload() is the way to reach one
  // already issued.
  impl_->upload_refusals[path] = std::make_pair(status, std::move(body));
}

void StandIn::clear_batch_failures() {
  std::lock_guard lock(impl_->mutex);
  impl_->batch_failures.clear();
  impl_->upload_refusals.clear();
}

void StandIn::refuse_upload(const std::string& upload_url, int status, std::string body) {
  std::lock_guard lock(impl_->mutex);
  // Accepts the full address as given in upload_url and takes everything after the prefix as the
  // secret. An address that was already used can be refused as well.
  auto at = upload_url.find(kUploadPrefix);
  if (at == std::string::npos) die("not an upload address of this stand-in");
  auto it = impl_->uploads.find(upload_url.substr(at + kUploadPrefix.size()));
  if (it == impl_->uploads.end()) die("unknown upload address");
  it->second.refusal = std::make_pair(status, std::move(body));
}

std::size_t StandIn::pending_uploads() const {
  std::lock_guard lock(impl_->mutex);
  // Counts addresses whose upload has not succeeded, including refused ones.
  return static_cast<std::size_t>(
      std::ranges::count_if(impl_->uploads, [](const auto& entry) { return !entry.second.used; }));
}

void StandIn::set_manifest_page_size(std::size_t size) {
  std::lock_guard lock(impl_->mutex);
  // Takes effect with the next page. Cursors already issued stay usable, since they hold an offset
  // and not a page number.
  impl_->page_size = size;
}

}  // namespace kelvo::standin
