// The state folder of --data: accounts, token digests, files, structure, builds and pages
// survive a restart. One JSON document ("state.json") holds everything but the files'
// bytes, which sit beside it under "files/<sha256>", written once per content.
//
// Every write goes to a temporary name first and is renamed into place, so a stop at any
// moment leaves either the old or the new state. The folder and its files are the owner's
// only (0700 / 0600).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "standin/service.h"

namespace kelvo::standin {
namespace {

namespace fs = std::filesystem;

constexpr int kStateFormat = 1;

std::string os_error(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

// Writes `bytes` to `path` through a temporary name; an error text on failure.
std::optional<std::string> write_whole(const fs::path& path, std::string_view bytes) {
  fs::path temporary = path;
  temporary += ".tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return os_error("cannot write " + temporary.string(), errno);
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      return os_error("cannot write " + temporary.string(), error);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    return os_error("cannot write " + temporary.string(), errno);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return os_error("cannot replace " + path.string(), errno);
  }
  return std::nullopt;
}

std::optional<std::string> read_whole(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return os_error("cannot read " + path.string(), errno);
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) return "cannot read " + path.string();
  return std::nullopt;
}

Json documents_json(const std::map<std::string, StoredDocument>& documents) {
  Json out = Json::object();
  for (const auto& [path, document] : documents) {
    out[path] = Json{{"content", document.content},
                     {"modifiedAt", document.modified_at ? Json(*document.modified_at) : Json()}};
  }
  return out;
}

std::map<std::string, StoredDocument> documents_from(const Json& json) {
  std::map<std::string, StoredDocument> out;
  for (const auto& [path, document] : json.items()) {
    const Json& modified = document.at("modifiedAt");
    out[path] = {document.at("content").get<std::string>(),
                 modified.is_null() ? std::nullopt
                                    : std::optional<std::int64_t>(modified.get<std::int64_t>())};
  }
  return out;
}

Json optional_json(const std::optional<Json>& value) { return value ? *value : Json(); }

template <typename T>
std::optional<T> optional_from(const Json& json) {
  if (json.is_null()) return std::nullopt;
  return json.get<T>();
}

Json account_json(const Account& account) {
  Json files = Json::object();
  for (const auto& [path, file] : account.files) {
    files[path] = Json{{"sha256", file.sha256},
                       {"size", file.size},
                       {"contentType", file.content_type},
                       {"uploadedAt", file.uploaded_at}};
  }
  Json out = Json::object();
  out["email"] = account.email;
  out["passwordSalt"] = account.password_salt;
  out["passwordDigest"] = account.password_digest;
  out["userId"] = account.user_id;
  out["subdomain"] = optional_text(account.subdomain);
  out["customDomain"] = optional_text(account.custom_domain);
  out["customDomainStatus"] = account.custom_domain_status;
  out["files"] = std::move(files);
  out["structure"] = account.structure;
  out["structureVersion"] = account.structure_version;
  out["structureUpdatedAt"] = account.structure_updated_at;
  out["builds"] = account.builds;
  out["lastBuildId"] = optional_text(account.last_build_id);
  out["lastBuildAt"] = account.last_build_at ? Json(*account.last_build_at) : Json();
  out["publishes"] = account.publishes;
  out["publishReply"] = optional_json(account.publish_reply);
  out["chunkManifest"] = optional_json(account.chunk_manifest);
  out["htmlPages"] = documents_json(account.html_pages);
  out["sitePages"] = documents_json(account.site_pages);
  out["components"] = documents_json(account.components);
  out["plimbConfig"] = optional_text(account.plimb_config);
  out["baseline"] = account.baseline;
  out["reverseMapReply"] = optional_json(account.reverse_map_reply);
  out["sources"] = account.sources;
  out["siteBuilds"] = account.site_builds;
  out["builtSitePages"] = account.built_site_pages;
  out["builtHtmlPages"] = account.built_html_pages;
  out["builtComponents"] = account.built_components;
  out["published"] = account.published;
  return out;
}

Account account_from(const Json& json, const fs::path& blobs) {
  Account account;
  account.email = json.at("email");
  account.password_salt = json.at("passwordSalt");
  account.password_digest = json.at("passwordDigest");
  account.user_id = json.at("userId");
  account.subdomain = optional_from<std::string>(json.at("subdomain"));
  account.custom_domain = optional_from<std::string>(json.at("customDomain"));
  account.custom_domain_status = json.at("customDomainStatus");
  for (const auto& [path, file] : json.at("files").items()) {
    StoredFile stored;
    stored.sha256 = file.at("sha256");
    stored.size = file.at("size");
    stored.content_type = file.at("contentType");
    stored.uploaded_at = file.at("uploadedAt");
    // The digest names the blob; nothing outside this folder can be reached through it.
    if (stored.sha256.size() == 64 &&
        stored.sha256.find_first_not_of("0123456789abcdef") == std::string::npos) {
      // A file a test set with only its hash and size has no bytes to read back.
      (void)read_whole(blobs / stored.sha256, stored.bytes);
    }
    account.files[path] = std::move(stored);
  }
  account.structure = json.at("structure");
  account.structure_version = json.at("structureVersion");
  account.structure_updated_at = json.at("structureUpdatedAt");
  for (const Json& body : json.at("builds")) account.builds.push_back(body);
  account.last_build_id = optional_from<std::string>(json.at("lastBuildId"));
  account.last_build_at = optional_from<std::uint64_t>(json.at("lastBuildAt"));
  account.publishes = json.at("publishes");
  account.publish_reply = optional_from<Json>(json.at("publishReply"));
  account.chunk_manifest = optional_from<Json>(json.at("chunkManifest"));
  account.html_pages = documents_from(json.at("htmlPages"));
  account.site_pages = documents_from(json.at("sitePages"));
  account.components = documents_from(json.at("components"));
  account.plimb_config = optional_from<std::string>(json.at("plimbConfig"));
  account.baseline = json.at("baseline");
  account.reverse_map_reply = optional_from<Json>(json.at("reverseMapReply"));
  account.sources = json.at("sources").get<std::map<std::string, std::string>>();
  account.site_builds = json.at("siteBuilds");
  account.built_site_pages = json.at("builtSitePages").get<std::set<std::string>>();
  account.built_html_pages = json.at("builtHtmlPages").get<std::set<std::string>>();
  account.built_components = json.at("builtComponents").get<std::set<std::string>>();
  account.published = json.at("published").get<std::set<std::string>>();
  return account;
}

}  // namespace

std::optional<std::string> StandIn::Impl::load_state() {
  const fs::path& dir = *options.data_dir;
  std::error_code error;
  fs::create_directories(dir / "files", error);
  if (error) return "cannot create " + (dir / "files").string() + ": " + error.message();
  ::chmod(dir.c_str(), 0700);
  ::chmod((dir / "files").c_str(), 0700);
  fs::path state_path = dir / "state.json";
  if (!fs::exists(state_path, error)) return std::nullopt;
  std::string text;
  if (auto failed = read_whole(state_path, text)) return failed;
  try {
    Json state = Json::parse(text);
    if (state.at("format") != kStateFormat) return "unknown state format in " + state_path.string();
    next_chain = state.at("nextChain");
    next_job = state.at("nextJob");
    next_upload = state.at("nextUpload");
    for (const Json& account : state.at("accounts")) {
      Account loaded = account_from(account, dir / "files");
      std::string email = loaded.email;
      accounts[email] = std::move(loaded);
    }
    for (const auto& [key, token] : state.at("accessTokens").items()) {
      access_tokens[key] = {token.at("email"), token.at("chain"), token.at("expiresAt"),
                            token.at("revoked"), token.at("expired")};
    }
    for (const auto& [key, token] : state.at("refreshTokens").items()) {
      refresh_tokens[key] = {token.at("email"), token.at("chain"),
                             static_cast<RefreshState>(token.at("state").get<int>())};
    }
  } catch (const std::exception& e) {
    return "cannot read " + state_path.string() + ": " + e.what();
  }
  return std::nullopt;
}

void StandIn::Impl::save_state() const {
  if (!options.data_dir) return;
  const fs::path& dir = *options.data_dir;
  Json state = Json::object();
  state["format"] = kStateFormat;
  state["nextChain"] = next_chain;
  state["nextJob"] = next_job;
  state["nextUpload"] = next_upload;
  state["accounts"] = Json::array();
  for (const auto& [_, account] : accounts) {
    for (const auto& [path, file] : account.files) {
      fs::path blob = dir / "files" / file.sha256;
      std::error_code error;
      bool whole = static_cast<std::int64_t>(file.bytes.size()) == file.size;
      if (file.sha256.size() != 64 || !whole || fs::exists(blob, error)) continue;
      if (auto failed = write_whole(blob, file.bytes)) {
        std::fprintf(stderr, "kelvo-standin: %s\n", failed->c_str());
      }
    }
    state["accounts"].push_back(account_json(account));
  }
  state["accessTokens"] = Json::object();
  for (const auto& [key, token] : access_tokens) {
    state["accessTokens"][key] = Json{{"email", token.email},
                                      {"chain", token.chain},
                                      {"expiresAt", token.expires_at},
                                      {"revoked", token.revoked},
                                      {"expired", token.expired}};
  }
  state["refreshTokens"] = Json::object();
  for (const auto& [key, token] : refresh_tokens) {
    state["refreshTokens"][key] = Json{
        {"email", token.email}, {"chain", token.chain}, {"state", static_cast<int>(token.state)}};
  }
  if (auto failed = write_whole(dir / "state.json", dump(state))) {
    std::fprintf(stderr, "kelvo-standin: %s\n", failed->c_str());
  }
}

}  // namespace kelvo::standin
