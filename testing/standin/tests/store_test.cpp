// The state folder: a restart keeps accounts, sessions, files and pages; no credential is
// written in clear; a state that cannot be read stops the start.
#include <gmock/gmock.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "service_fixture.h"
#include "site_fixture.h"

namespace kelvo::standin::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the service on a scratch folder, changes its state by member calls and HTTP requests, then
// opens the folder or a copy of it with another service and compares what survived. Some tests let
// the first service end before reading the folder; others copy the folder while the service is
// still running, to see what is stored at the moment a request is answered. The remaining checks
// look at the raw files for credentials and permissions, and at the error given for a state that
// cannot be read.
constexpr const char* kStorePassword = "password123";

// A folder removed with everything inside when the test ends.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "kelvo-standin-XXXXXX").string();
    // mkdtemp writes the final name over the X characters in place, so it needs a writable string,
    // and path_ may only be taken afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    // The overload with an error code does not throw on a failed removal, which matters in a
    // destructor.
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Takes the service as an argument, because these tests work with more than one in turn. Any
// method other than GET is sent as a POST.
Answer call(StandIn& service, const std::string& method, const std::string& path, const std::optional<Json>& body,
            const std::optional<std::string>& token) {
  httplib::Client client("127.0.0.1", service.port());
  httplib::Headers headers;
  if (token) headers.emplace("Authorization", "Bearer " + *token);
  httplib::Result result = method == "GET"
                               ? client.Get(path, headers)
                               : client.Post(path, headers, body ? body->dump() : "", body ? "application/json" : "");
  if (!result) return {0, {}, result.error()};
  return {result->status, result->body, httplib::Error::Success};
}

TEST(StandinStore, RestartKeepsAccountsSessionsFilesAndPages) {
  ScratchFolder data;
  IssuedTokens tokens;
  std::map<std::string, StoredDocument> pages;
  Json manifest;
  {
    // The block ends this service before the second one opens the same folder. Whatever is
    // compared later has to be copied out of it first.
    StandIn first(Options{.data_dir = data.path() / "state"});
    tokens = first.create_account(kEmail, kStorePassword);
    first.set_subdomain(kEmail, "ada");
    for (const auto& [path, bytes] : folder_files(fixture_site())) first.put_file(kEmail, path, bytes);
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
  EXPECT_EQ(call(second, "POST", "/api/auth/login", Json{{"email", kEmail}, {"password", kStorePassword}}, std::nullopt)
                .status,
            200);
  // One character off the real password: the stored form must still tell the two apart, not merely
  // let the account in.
  EXPECT_EQ(call(second, "POST", "/api/auth/login", Json{{"email", kEmail}, {"password", "password124"}}, std::nullopt)
                .status,
            401);
  auto files = second.files(kEmail);
  for (const auto& [path, bytes] : folder_files(fixture_site())) {
    ASSERT_TRUE(files.contains(path)) << path;
    EXPECT_EQ(files.at(path).bytes, bytes) << path;
    EXPECT_EQ(files.at(path).sha256, sha256_hex(bytes)) << path;
  }
  auto kept = second.site_pages(kEmail);
  // The loop below looks up only the earlier pages, so the equal size is what rules out extra
  // ones.
  ASSERT_EQ(kept.size(), pages.size());
  for (const auto& [path, page] : pages) {
    EXPECT_EQ(kept.at(path).content, page.content) << path;
    EXPECT_EQ(kept.at(path).modified_at, page.modified_at) << path;
  }
  EXPECT_EQ(second.chunk_manifest(kEmail), manifest);
  // Job numbers go on where they were.
  Json body{{"user_id", tokens.user_id}, {"root", folder_tree(fixture_site())}};
  Answer rebuilt = call(second, "POST", "/api/sync/build", body, tokens.access_token);
  // The first service ran one build. A counter that began again after the restart would answer
  // job_1.
  EXPECT_EQ(rebuilt.json()["data"]["job_id"], "job_2");
}

// Every file of the folder, read whole: the database and whatever journal it keeps.
std::string folder_bytes(const fs::path& folder) {
  std::string all;
  // Does not descend into subfolders, and the order of the files is unspecified, so the result is
  // fit for searching but not for comparing.
  for (const auto& entry : fs::directory_iterator(folder)) all += read_bytes(entry.path());
  return all;
}

TEST(StandinStore, FolderHoldsNoCredentialInClear) {
  ScratchFolder data;
  IssuedTokens tokens;
  {
    StandIn service(Options{.data_dir = data.path()});
    tokens = service.create_account(kEmail, kStorePassword);
  }
  std::string state = folder_bytes(data.path());
  // Finding the email proves that the account's data is in these bytes in readable form. Without
  // it, the checks for absent secrets would also pass on an empty folder.
  EXPECT_THAT(state, HasSubstr(kEmail));
  EXPECT_THAT(state, Not(HasSubstr(kStorePassword)));
  EXPECT_THAT(state, Not(HasSubstr(tokens.access_token)));
  EXPECT_THAT(state, Not(HasSubstr(tokens.refresh_token)));
  // The mask keeps all the read, write and execute bits, so equality means that group and others
  // have none.
  EXPECT_EQ(fs::status(data.path()).permissions() & fs::perms::all, fs::perms::owner_all);
  for (const auto& entry : fs::directory_iterator(data.path())) {
    EXPECT_EQ(fs::status(entry.path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << entry.path();
  }
}

TEST(StandinStore, UnreadableStateStopsTheStart) {
  struct Case {
    const char* name;
    const char* file;
    std::string want;
  };
  // The content is the same in both cases, so the file name alone decides which message comes
  // back.
  for (const Case& c : {
           Case{"not_a_database", "state.db", "file is not a database"},
           Case{"older_stand_in", "state.json", "the state of an older stand-in; move the folder away to start afresh"},
       }) {
    SCOPED_TRACE(c.name);
    ScratchFolder data;
    // The stream is a temporary, closed at the end of this statement, so the content is on file
    // before the service starts.
    std::ofstream(data.path() / c.file) << "{\"format\":1," << std::string(4096, ' ');
    // The failure comes back as a value with a message naming the file, so the caller can report
    // it.
    auto started = StandIn::start(Options{.data_dir = data.path()});
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), "cannot read " + (data.path() / c.file).string() + ": " + c.want);
  }
}

// The stand-in of a trial, over HTTP: what each request changed is in the folder as soon as
// it is answered, not only after a clean stop.
class StandinStoreRequests : public ::testing::Test {
 protected:
  StandinStoreRequests() {
    service_ = std::make_unique<StandIn>(Options{.data_dir = data_.path() / "state"});
    token_ = service_->create_account(kEmail, kStorePassword).access_token;
  }

  Answer post(const std::string& path, const Json& body) { return call(*service_, "POST", path, body, token_); }

  // Announces and uploads the files; each is stored when its upload is answered.
  void upload(const std::map<std::string, std::string>& files) {
    Json operations = Json::array();
    // The path doubles as the id, which is unique because the map holds each path once.
    for (const auto& [path, bytes] : files) {
      operations.push_back(
          Json{{"op", "put"}, {"id", path}, {"path", path}, {"size", bytes.size()}, {"hash", sha256_hex(bytes)}});
    }
    Answer batch = post("/api/sync/batch", Json{{"operations", operations}});
    // A failed ASSERT leaves only this helper; the test that called it carries on.
    ASSERT_EQ(batch.status, 200) << batch.body;
    // Kept in a named variable because the loop below iterates over a reference into it.
    const Json answer = batch.json();
    ASSERT_EQ(answer["data"]["results"].size(), files.size());
    for (const Json& result : answer["data"]["results"]) {
      // Only a file with new or changed bytes gets an address. Passing one that is already stored
      // unchanged would leave no string to read here.
      std::string url = result["upload_url"];
      const std::string& bytes = files.at(result["path"]);
      httplib::Client client("127.0.0.1", service_->port());
      auto put =
          client.Put(url.substr(url.find("/upload/")), httplib::Headers{{"x-amz-meta-sha256", sha256_hex(bytes)}},
                     bytes, "application/octet-stream");
      ASSERT_TRUE(put);
      ASSERT_EQ(put->status, 200) << put->body;
    }
  }

  // A copy of the folder as it is now, as a process killed at this moment would leave it.
  fs::path snapshot() {
    // The counter gives each snapshot a new folder name, so a test may take several.
    fs::path copy = data_.path() / ("copy" + std::to_string(++copies_));
    // Without the recursive option, fs::copy takes just the files directly inside the folder.
    fs::copy(data_.path() / "state", copy);
    return copy;
  }

  // Declared before service_, so it is destroyed after it, and the folder outlives the service
  // that writes there.
  ScratchFolder data_;
  std::unique_ptr<StandIn> service_;
  std::string token_;
  int copies_ = 0;
};

TEST_F(StandinStoreRequests, EachRequestIsKeptWhenItIsAnswered) {
  // The length 3 is passed explicitly, as the string would otherwise end at its leading zero byte.
  upload({{"/a.md", "# A"}, {"/b.md", "# B"}, {"/c.bin", std::string("\0\xff\x01", 3)}});
  upload({{"/a.md", "# A again"}});
  ASSERT_EQ(post("/api/sync/batch",
                 Json{{"operations", Json::array({Json{{"op", "delete"}, {"id", "1"}, {"path", "/b.md"}}})}})
                .status,
            200);
  ASSERT_EQ(post("/api/sync/html-page", Json{{"path", "/a.html"}, {"html", "<p>a</p>"}}).status, 200);
  ASSERT_EQ(post("/api/sync/write-source", Json{{"path", "notes.md"}, {"content", "# N"}}).status, 200);
  ASSERT_EQ(post("/api/sync/claim-subdomain", Json{{"subdomain", "ada"}}).status, 200);

  // The first service is still running, so nothing here can depend on a clean stop. Opening a copy
  // also keeps the two services off the same folder.
  StandIn restarted(Options{.data_dir = snapshot()});
  std::map<std::string, std::string> kept;
  for (const auto& [path, file] : restarted.files(kEmail)) kept[path] = file.bytes;
  // /b.md is gone and /a.md has its second content. The source sent as "notes.md" is listed among
  // the files with a leading slash, while sources() below keeps the name as sent.
  EXPECT_EQ(kept, (std::map<std::string, std::string>{
                      {"/a.md", "# A again"}, {"/c.bin", std::string("\0\xff\x01", 3)}, {"/notes.md", "# N"}}));
  auto pages = restarted.html_pages(kEmail);
  ASSERT_TRUE(pages.contains("/a.html"));
  EXPECT_EQ(pages.at("/a.html").content, "<p>a</p>");
  EXPECT_EQ(restarted.sources(kEmail), (std::map<std::string, std::string>{{"notes.md", "# N"}}));
  EXPECT_EQ(restarted.subdomain(kEmail), "ada");
}

// Bytes the process hands to write(2) (files and sockets alike), from /proc/self/io.
std::uint64_t bytes_written() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  // Reads pairs of a label with its colon and a number; the extraction fails at the end of the
  // file and ends the loop.
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  ADD_FAILURE() << "no wchar in /proc/self/io";
  return 0;
}

// An upload into a large folder writes about its own file, not the folder again.
TEST_F(StandinStoreRequests, AnUploadWritesItsOwnFileNotTheFolder) {
  std::map<std::string, StoredFile> many;
  for (int i = 0; i < 4000; ++i) {
    // About 215 bytes of content and a 64-digit hash for each file, so 4000 of them come to
    // roughly 1.1 MB.
    std::string bytes = "file number " + std::to_string(i) + std::string(200, 'x');
    many["/folder/file-" + std::to_string(i) + ".md"] =
        StoredFile{sha256_hex(bytes), static_cast<std::int64_t>(bytes.size()), bytes};
  }
  service_->set_files(kEmail, many);
  // Has to come before the first reading of the counter, or the cost of storing the 4000 files
  // would be charged to the upload being measured.
  upload({{"/first.md", "# first"}});  // writes the folder set above, once

  // The counter covers the whole process and only grows, so the cost of one upload is the
  // difference between two readings.
  const std::uint64_t before = bytes_written();
  upload({{"/second.md", "# second"}});
  const std::uint64_t written = bytes_written() - before;

  // The folder's rows alone are over 1 MB; a request's own pages are a few kilobytes.
  EXPECT_LT(written, 128u * 1024u);
  // The small write must still leave a complete state: 4000 files set at once and two uploaded.
  EXPECT_EQ(StandIn(Options{.data_dir = snapshot()}).files(kEmail).size(), 4002u);
}

}  // namespace
}  // namespace kelvo::standin::testing
