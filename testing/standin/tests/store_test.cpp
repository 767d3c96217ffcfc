// The state folder: a restart keeps accounts, sessions, files and pages; no credential is
// written in clear; a state that cannot be read stops the start.
#include <gmock/gmock.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "service_fixture.h"
#include "site_fixture.h"

namespace kelvo::standin::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kEmail = "ada@example.test";
constexpr const char* kPassword = "password123";

// A folder removed with everything inside when the test ends.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "kelvo-standin-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

Answer call(StandIn& service, const std::string& method, const std::string& path,
            const std::optional<Json>& body, const std::optional<std::string>& token) {
  httplib::Client client("127.0.0.1", service.port());
  httplib::Headers headers;
  if (token) headers.emplace("Authorization", "Bearer " + *token);
  httplib::Result result = method == "GET" ? client.Get(path, headers)
                                           : client.Post(path, headers, body ? body->dump() : "",
                                                         body ? "application/json" : "");
  if (!result) return {0, {}, result.error()};
  return {result->status, result->body, httplib::Error::Success};
}

TEST(StandinStore, RestartKeepsAccountsSessionsFilesAndPages) {
  ScratchFolder data;
  IssuedTokens tokens;
  std::map<std::string, StoredDocument> pages;
  Json manifest;
  {
    StandIn first(Options{.data_dir = data.path() / "state"});
    tokens = first.create_account(kEmail, kPassword);
    first.set_subdomain(kEmail, "ada");
    for (const auto& [path, bytes] : folder_files(fixture_site()))
      first.put_file(kEmail, path, bytes);
    Json body{{"user_id", tokens.user_id}, {"root", folder_tree(fixture_site())}};
    ASSERT_EQ(call(first, "POST", "/api/sync/build", body, tokens.access_token).status, 200);
    pages = first.site_pages(kEmail);
    manifest = *first.chunk_manifest(kEmail);
  }

  StandIn second(Options{.data_dir = data.path() / "state"});
  ASSERT_TRUE(second.has_account(kEmail));
  EXPECT_EQ(second.user_id(kEmail), tokens.user_id);
  EXPECT_EQ(second.subdomain(kEmail), "ada");
  EXPECT_TRUE(second.access_token_valid(tokens.access_token));
  EXPECT_TRUE(second.refresh_token_valid(tokens.refresh_token));
  EXPECT_EQ(call(second, "POST", "/api/auth/login",
                 Json{{"email", kEmail}, {"password", kPassword}}, std::nullopt)
                .status,
            200);
  EXPECT_EQ(call(second, "POST", "/api/auth/login",
                 Json{{"email", kEmail}, {"password", "password124"}}, std::nullopt)
                .status,
            401);
  auto files = second.files(kEmail);
  for (const auto& [path, bytes] : folder_files(fixture_site())) {
    ASSERT_TRUE(files.contains(path)) << path;
    EXPECT_EQ(files.at(path).bytes, bytes) << path;
    EXPECT_EQ(files.at(path).sha256, sha256_hex(bytes)) << path;
  }
  auto kept = second.site_pages(kEmail);
  ASSERT_EQ(kept.size(), pages.size());
  for (const auto& [path, page] : pages) {
    EXPECT_EQ(kept.at(path).content, page.content) << path;
    EXPECT_EQ(kept.at(path).modified_at, page.modified_at) << path;
  }
  EXPECT_EQ(second.chunk_manifest(kEmail), manifest);
  // Job numbers go on where they were.
  Json body{{"user_id", tokens.user_id}, {"root", folder_tree(fixture_site())}};
  Answer rebuilt = call(second, "POST", "/api/sync/build", body, tokens.access_token);
  EXPECT_EQ(rebuilt.json()["data"]["job_id"], "job_2");
}

TEST(StandinStore, FolderHoldsNoCredentialInClear) {
  ScratchFolder data;
  IssuedTokens tokens;
  {
    StandIn service(Options{.data_dir = data.path()});
    tokens = service.create_account(kEmail, kPassword);
  }
  std::string state = read_bytes(data.path() / "state.json");
  EXPECT_THAT(state, HasSubstr(kEmail));
  EXPECT_THAT(state, Not(HasSubstr(kPassword)));
  EXPECT_THAT(state, Not(HasSubstr(tokens.access_token)));
  EXPECT_THAT(state, Not(HasSubstr(tokens.refresh_token)));
  EXPECT_EQ(fs::status(data.path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(data.path() / "state.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(StandinStore, UnreadableStateStopsTheStart) {
  ScratchFolder data;
  std::ofstream(data.path() / "state.json") << "{\"format\":1,";
  auto started = StandIn::start(Options{.data_dir = data.path()});
  ASSERT_FALSE(started.has_value());
  EXPECT_THAT(started.error(),
              ::testing::StartsWith("cannot read " + (data.path() / "state.json").string() + ": "));
}

}  // namespace
}  // namespace kelvo::standin::testing
