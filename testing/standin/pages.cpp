// Builds and publishing, the chunk manifest, pages, components, the reverse map and
// source writing, and the bulk deletions.
#include <algorithm>

#include "standin/builder.h"
#include "standin/service.h"

namespace kelvo::standin {

// Answers only after the site is fully built. A refused request leaves nothing behind: the
// sign-in, the required fields and the account match are all checked before the first change to
// the account.
Reply StandIn::Impl::build(const RecordedRequest& request) {
  Reply refusal;
  // The handlers here share this opening: authenticate either returns the account or fills refusal
  // with the reply to send. The account pointer is used under the mutex that dispatch holds for
  // the whole call.
  Account* account = authenticate(request, refusal);
  if (account == nullptr) return refusal;
  // When json() yields nothing the body becomes null. contains() is false on a null value, so such
  // a request ends in the same 400 as one that lacks the fields.
  auto body = request.json().value_or(nullptr);
  auto user = text_field(body, "user_id");
  if (!user || !body.contains("root") || !body["root"].is_object()) {
    return failure(400, "user_id and root are required");
  }
  if (*user != account->user_id) {
    return failure(400, "user_id does not match the signed-in account");
  }
  // The body is kept whole, in order of arrival, for build_requests() to hand to a test.
  account->builds.push_back(body);
  // The counter belongs to the service, not to the account, so two accounts never share a job
  // number. With next_job at 7 the job is job_7 and the next one gets 8.
  std::string job = "job_" + std::to_string(next_job++);
  account->last_build_id = job;
  account->last_build_at = now();
  // The job is done before the reply: a client that reads pages right after the build
  // request finds them.
  run_builder(*account, body["root"], job);
  Json data = Json::object();
  data["job_id"] = job;
  return ok(data);
}

namespace {

// Puts the new documents in place of those the previous build made; documents saved or set
// under other paths stay.
void replace_built(std::map<std::string, StoredDocument>& documents, std::set<std::string>& built,
                   std::map<std::string, StoredDocument> made) {
  // Old paths go first, so that a page the new build no longer makes disappears. With built {a, b}
  // and made {b, c}: a and b are erased, b and c are put in, and built ends as {b, c}.
  for (const auto& path : built) documents.erase(path);
  built.clear();
  for (auto& [path, document] : made) {
    // The path is recorded even where a saved document stood under it. That document is
    // overwritten, and from now on the path belongs to the builds.
    built.insert(path);
    documents[path] = std::move(document);
  }
}

// Names what the last build made, taken from the remembered paths and not from the document maps,
// so pages saved by hand do not count. The prefixes keep the kinds apart: index.html as a site
// page and as an HTML page are two entries.
std::set<std::string> built_documents(const Account& account) {
  std::set<std::string> all;
  for (const auto& path : account.built_site_pages) all.insert("site:" + path);
  for (const auto& path : account.built_html_pages) all.insert("pages:" + path);
  for (const auto& path : account.built_components) all.insert("components:" + path);
  return all;
}

}  // namespace

// Renders the account's files and swaps the result in. The caller must hold the mutex, since five
// parts of the account change one after another and a reader in between would see a mixed build.
void StandIn::Impl::run_builder(Account& account, const Json& root, const std::string& build_id) {
  BuildIdentity identity;
  identity.build_id = build_id;
  // Counted up before use, so the first build is version 1 and 0 keeps meaning "never built",
  // which publish relies on.
  identity.version = ++account.site_builds;
  identity.built_at = iso_time(now());
  identity.modified_at = static_cast<std::int64_t>(now());
  // Only account.files is rendered, not account.sources. That is why write_source stores its text
  // in both.
  SiteBuild site = build_site(account.files, root, identity);
  replace_built(account.site_pages, account.built_site_pages, std::move(site.site_pages));
  replace_built(account.html_pages, account.built_html_pages, std::move(site.html_pages));
  replace_built(account.components, account.built_components, std::move(site.components));
  // The config and the manifest are replaced outright, including values put there by
  // set_plimb_config or set_chunk_manifest. Unlike the documents, they have no record of who made
  // them.
  account.plimb_config = std::move(site.plimb_config);
  account.chunk_manifest = std::move(site.manifest);
}

// Compares the latest build with what was online before and reports the difference as counts. The
// list of published documents is kept in the account for the next comparison.
Reply StandIn::Impl::publish(const RecordedRequest& request) {
  Reply refusal;
  Account* account = authenticate(request, refusal);
  if (account == nullptr) return refusal;
  // Counted before the prepared reply is looked at, so publish_count() includes the calls that a
  // test answers itself.
  ++account->publishes;
  // A prepared reply ends the call here: account.published stays as it was, and the next computed
  // publication compares against that older state.
  if (account->publish_reply) return ok(*account->publish_reply);
  Json data = Json::object();
  data["published_at"] = iso_time(now());
  // Without a build there are no built documents to compare, so the number of stored files is
  // reported and account.published is left alone.
  if (account->site_builds == 0) {
    data["files_published"] = static_cast<std::int64_t>(account->files.size());
    data["files_deleted"] = 0;
  } else {
    // The latest build goes online; what the previous publication had beyond it goes away.
    std::set<std::string> now_online = built_documents(*account);
    auto gone = std::ranges::count_if(account->published,
                                      [&](const std::string& document) { return !now_online.contains(document); });
    // With {site:a, site:b} published and {site:b, site:c} built, files_published is 2 and
    // files_deleted is 1, for site:a. Both numbers must be taken before the set is moved into the
    // account.
    data["files_published"] = static_cast<std::int64_t>(now_online.size());
    data["files_deleted"] = static_cast<std::int64_t>(gone);
    account->published = std::move(now_online);
  }
  data["build_id"] = optional_text(account->last_build_id);
  // Before the first build there is no time to format, so the field is sent as null and not left
  // out.
  data["built_at"] = account->last_build_at ? Json(iso_time(*account->last_build_at)) : Json(nullptr);
  return ok(data);
}

Reply StandIn::Impl::chunk_manifest(const RecordedRequest& request) {
  Reply refusal;
  Account* account = authenticate(request, refusal);
  if (account == nullptr) return refusal;
  // There is no manifest until a build has run or a test has set one. Setting it to nothing brings
  // the 404 back until the next build.
  if (!account->chunk_manifest) return failure(404, "No chunk manifest");
  Json data = Json::object();
  data["manifest"] = *account->chunk_manifest;
  return ok(data);
}

// ---- pages ----

Reply StandIn::Impl::save_page(const RecordedRequest& request, std::map<std::string, StoredDocument> Account::*pages) {
  // The member pointer picks which map of the account is written, so HTML pages and site pages
  // share this code. The path is used as the key exactly as sent: "a.html" and "/a.html" are two
  // pages.
  Reply refusal;
  Account* account = authenticate(request, refusal);
  if (account == nullptr) return refusal;
  auto body = request.json().value_or(nullptr);
  auto path = text_field(body, "path");
  auto html = text_field(body, "html");
  if (!path || !html) return failure(400, "path and html are required");
  (account->*pages)[*path] = {*html, static_cast<std::int64_t>(now())};
  // Marks just this page as changed. note_changes marks nothing for the two page routes, so
  // without this call save_state would not be told of the new text.
  changed_page(pages, account->email, *path);
  Json data = Json::object();
  data["path"] = *path;
  data["saved"] = true;
  return ok(data);
}
Reply StandIn::Impl::save_html_page(const RecordedRequest& r) { return save_page(r, &Account::html_pages); }
Reply StandIn::Impl::save_site_page(const RecordedRequest& r) { return save_page(r, &Account::site_pages); }

// Looks up one document by its exact path. key is the name of the reply field that carries the
// text, and missing is the message of the 404, which differs between pages and components.
Reply StandIn::Impl::read_document(const RecordedRequest& request,
                                   std::map<std::string, StoredDocument> Account::*documents, const char* key,
                                   std::string_view missing) {
  Reply refusal;
  Account* account = authenticate(request, refusal);
  if (account == nullptr) return refusal;
  auto path = request.query_value("path");
  if (!path) return failure(400, "path is required");
  auto it = (account->*documents).find(*path);
  if (it == (account->*documents).end()) return failure(404, missing);
  Json data = Json::object();
  data[key] = it->second.content;
  return ok(data);
}
Reply StandIn::Impl::get_html_page(const RecordedRequest& r) {
  return read_document(r, &Account::html_pages, "html", "Page not found");
}
Reply StandIn::Impl::get_site_page(const RecordedRequest& r) {
  return read_document(r, &Account::site_pages, "html", "Page not found");
}
Reply StandIn::Impl::get_component(const RecordedRequest& r) {
  return read_document(r, &Account::components, "content", "Component not found");
}

Reply StandIn::Impl::get_plimb_config(const RecordedRequest& request) {
  Reply refusal;
  Account* account = authenticate(request, refusal);
  if (account == nullptr) return refusal;
  // The config is a single text per account, not a map of documents, so the request needs no path.
  if (!account->plimb_config) return failure(404, "No plimb config");
  Json data = Json::object();
  data["content"] = *account->plimb_config;
  return ok(data);
}

// Lists the whole map in one reply, without pages or cursors. The entries come sorted by path
// because std::map iterates in key order.
Reply StandIn::Impl::list_documents(const RecordedRequest& request,
                                    std::map<std::string, StoredDocument> Account::*documents) {
  Reply refusal;
  Account* account = authenticate(request, refusal);
  if (account == nullptr) return refusal;
  Json files = Json::array();
  for (const auto& [path, document] : account->*documents) {
    Json entry = Json::object();
    entry["path"] = path;
    // The size is in bytes, so text outside ASCII counts for more than its characters.
    entry["size"] = static_cast<std::int64_t>(document.content.size());
    // A document can lack a time, for instance one handed in by a test; the field is then null.
    entry["modifiedAt"] = document.modified_at ? Json(*document.modified_at) : Json(nullptr);
    files.push_back(std::move(entry));
  }
  Json data = Json::object();
  data["files"] = std::move(files);
  return ok(data);
}
Reply StandIn::Impl::list_html_pages(const RecordedRequest& r) { return list_documents(r, &Account::html_pages); }
Reply StandIn::Impl::list_components(const RecordedRequest& r) { return list_documents(r, &Account::components); }

// ---- reverse map, sources ----

std::string service_path(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  // Gives exactly one leading slash: "notes/a.md" and "//notes/a.md" both become "/notes/a.md",
  // and an empty path becomes "/". account.files is looked up by this form.
  return "/" + std::string(path);
}

// Text written through write_source or set_sources comes before the uploaded file. The two maps
// are keyed differently: "notes/a.md" is sought as it stands in sources, but as "/notes/a.md" in
// files. With neither there is no text, which write_source and the reverse map handle each in
// their own way.
std::optional<std::string> source_text(const Account& account, const std::string& path) {
  if (auto it = account.sources.find(path); it != account.sources.end()) return it->second;
  if (auto it = account.files.find(service_path(path)); it != account.files.end()) {
    return it->second.bytes;
  }
  return std::nullopt;
}

Reply StandIn::Impl::reverse_map(const RecordedRequest& request) {
  Reply refusal;
  Account* account = authenticate(request, refusal);
  if (account == nullptr) return refusal;
  auto body = request.json().value_or(nullptr);
  auto output_path = text_field(body, "outputPath");
  auto html = text_field(body, "html");
  if (!output_path || !html) return failure(400, "outputPath and html are required");
  // The prepared reply is used only after the fields are checked, so a malformed request gets its
  // 400 even when a test has set an answer.
  if (account->reverse_map_reply) return ok(*account->reverse_map_reply);
  return ok(computed_reverse_map(*account, *output_path, *html));
}

// Stores a source text, if asked to only when the caller still knows the current one. All checks
// come before the first change, so a 409 leaves the old text in place.
Reply StandIn::Impl::write_source(const RecordedRequest& request) {
  Reply refusal;
  Account* account = authenticate(request, refusal);
  if (account == nullptr) return refusal;
  auto body = request.json().value_or(nullptr);
  auto path = text_field(body, "path");
  auto content = text_field(body, "content");
  if (!path || !content) return failure(400, "path and content are required");
  // The hash is optional: without it the write overwrites whatever is there. A hash that is
  // present but not a string is refused, so that a client's mistake does not turn into an
  // unchecked write.
  if (body.contains("expectedHash")) {
    auto expected = text_field(body, "expectedHash");
    if (!expected) return failure(400, "expectedHash must be a string");
    // A file the service does not hold has the empty text as its hash.
    auto current = source_text(*account, *path);
    if (*expected != (current ? sha256_hex(*current) : std::string{})) {
      return failure(409, "Hash mismatch: the file changed on the server");
    }
  }
  account->sources[*path] = *content;
  // The stored source is what the next build renders.
  StoredFile& file = account->files[service_path(*path)];
  file.sha256 = sha256_hex(*content);
  file.size = static_cast<std::int64_t>(content->size());
  file.bytes = *content;
  file.content_type = content_type_for(*path);
  file.uploaded_at = static_cast<std::int64_t>(now());
  // Both maps were changed, so both rows are named, each under its own form of the path.
  // note_changes leaves this route to these two calls.
  changed_source(account->email, *path);
  changed_file(account->email, service_path(*path));
  Json data = Json::object();
  data["path"] = *path;
  data["written"] = true;
  data["size"] = static_cast<std::uint64_t>(content->size());
  return ok(data);
}

// ---- bulk deletions ----

Reply StandIn::Impl::deleted_count(std::uint64_t count) {
  // The shared reply of the bulk deletions. The callers take the count before they clear, since
  // afterwards it would be 0.
  Json data = Json::object();
  data["deleted"] = count;
  return ok(data);
}

// Empties one of the account's document maps, chosen by the member pointer. Nothing is marked as
// changed here: note_changes marks all documents for the three routes that end in this method.
Reply StandIn::Impl::clear_documents(const RecordedRequest& request,
                                     std::map<std::string, StoredDocument> Account::*documents) {
  Reply refusal;
  Account* account = authenticate(request, refusal);
  if (account == nullptr) return refusal;
  std::uint64_t count = (account->*documents).size();
  (account->*documents).clear();
  return deleted_count(count);
}
Reply StandIn::Impl::delete_components(const RecordedRequest& r) { return clear_documents(r, &Account::components); }
// What the route calls plimb pages is the html_pages map, the same one that html-page saves to.
Reply StandIn::Impl::delete_plimb_pages(const RecordedRequest& r) { return clear_documents(r, &Account::html_pages); }
Reply StandIn::Impl::delete_site_pages(const RecordedRequest& r) { return clear_documents(r, &Account::site_pages); }
Reply StandIn::Impl::delete_baseline(const RecordedRequest& request) {
  Reply refusal;
  Account* account = authenticate(request, refusal);
  if (account == nullptr) return refusal;
  // The baseline is only a number here, set by set_baseline_count, so deleting it means reporting
  // it once and setting it to 0. A second call reports 0.
  std::uint64_t count = account->baseline;
  account->baseline = 0;
  return deleted_count(count);
}

// ---- StandIn -----------------------------------------------------------------------------

// ---- builds ----

std::vector<Json> StandIn::build_requests(const std::string& email) const {
  // The members from here on are called from outside the server's threads, so each takes the
  // mutex. Results are returned by value: the copy is made while the lock is held and stays valid
  // while requests go on.
  std::lock_guard lock(impl_->mutex);
  return impl_->account_or_die(email).builds;
}

std::size_t StandIn::publish_count(const std::string& email) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->account_or_die(email).publishes;
}

void StandIn::set_publish_reply(const std::string& email, std::optional<Json> data) {
  // An empty optional takes the prepared reply away, and publish computes its answers again.
  std::lock_guard lock(impl_->mutex);
  impl_->account_or_die(email).publish_reply = std::move(data);
}

// ---- pages ----

void StandIn::set_chunk_manifest(const std::string& email, std::optional<Json> manifest) {
  std::lock_guard lock(impl_->mutex);
  impl_->account_or_die(email).chunk_manifest = std::move(manifest);
}

std::optional<Json> StandIn::chunk_manifest(const std::string& email) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->account_or_die(email).chunk_manifest;
}

std::optional<std::string> StandIn::plimb_config(const std::string& email) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->account_or_die(email).plimb_config;
}

void StandIn::set_html_pages(const std::string& email, std::map<std::string, StoredDocument> pages) {
  std::lock_guard lock(impl_->mutex);
  // Only the map is replaced, not the record of built paths. A page set under a path the last
  // build made is therefore removed or replaced by the next build.
  impl_->account_or_die(email).html_pages = std::move(pages);
  impl_->changed_documents();
}

std::map<std::string, StoredDocument> StandIn::html_pages(const std::string& email) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->account_or_die(email).html_pages;
}

void StandIn::set_site_pages(const std::string& email, std::map<std::string, StoredDocument> pages) {
  std::lock_guard lock(impl_->mutex);
  impl_->account_or_die(email).site_pages = std::move(pages);
  impl_->changed_documents();
}

std::map<std::string, StoredDocument> StandIn::site_pages(const std::string& email) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->account_or_die(email).site_pages;
}

void StandIn::set_components(const std::string& email, std::map<std::string, StoredDocument> components) {
  std::lock_guard lock(impl_->mutex);
  impl_->account_or_die(email).components = std::move(components);
  impl_->changed_documents();
}

std::map<std::string, StoredDocument> StandIn::components(const std::string& email) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->account_or_die(email).components;
}

void StandIn::set_plimb_config(const std::string& email, std::optional<std::string> content) {
  // Marks no change itself. stop() raises the records mark before its last save.
  std::lock_guard lock(impl_->mutex);
  impl_->account_or_die(email).plimb_config = std::move(content);
}

void StandIn::set_baseline_count(const std::string& email, std::uint64_t count) {
  std::lock_guard lock(impl_->mutex);
  impl_->account_or_die(email).baseline = count;
}

void StandIn::set_reverse_map_reply(const std::string& email, Json data) {
  // Takes plain JSON and not an optional, so once set this reply can be exchanged for another but
  // not withdrawn through this setter.
  std::lock_guard lock(impl_->mutex);
  impl_->account_or_die(email).reverse_map_reply = std::move(data);
}

std::map<std::string, std::string> StandIn::sources(const std::string& email) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->account_or_die(email).sources;
}

void StandIn::set_sources(const std::string& email, std::map<std::string, std::string> sources) {
  std::lock_guard lock(impl_->mutex);
  // The files map is not touched, so these texts answer the reverse map and the hash check of
  // write_source, but the next build does not render them.
  impl_->account_or_die(email).sources = std::move(sources);
  impl_->changed_documents();
}

}  // namespace kelvo::standin
