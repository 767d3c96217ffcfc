// Batch, presigned uploads and the manifest pages.
#include <gmock/gmock.h>

#include "service_fixture.h"

namespace kelvo::standin::testing {
namespace {

// Follows a file from its announcement in a batch, through the one-time upload address that the
// batch returns, to the stored file and the paged manifest. A batch only announces bytes by size
// and hash; they are stored when a matching PUT reaches the address, so a test must call batch()
// before upload(). Refusals are set on the service by address or by path, and reads go through
// member calls or the manifest route.
Json put_op(const std::string& id, const std::string& path, const std::string& bytes) {
  return Json{{"op", "put"}, {"id", id}, {"path", path}, {"size", bytes.size()}, {"hash", sha256_hex(bytes)}};
}

class StandinFiles : public ServiceTest {
 protected:
  StandinFiles() : token_(service_.create_account(kEmail, "password1").access_token) {}

  // Returns just the "data" part of the answer. Its results stand in the order of the operations,
  // which lets tests pick them by index.
  Json batch(Json operations) {
    Answer answer = call("POST", "/api/sync/batch", Json{{"operations", operations}}, token_);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.json()["data"];
  }

  // The hash is sent as given and not computed from the bytes, so that a test can make the two
  // disagree. The bearer token is off by default because an upload address refuses a request that
  // carries one.
  Answer upload(const std::string& url, const std::string& bytes, const std::string& hash,
                const std::string& content_type = "application/octet-stream", bool with_bearer = false) {
    httplib::Headers headers{{"x-amz-meta-sha256", hash}};
    if (with_bearer) headers.emplace("Authorization", "Bearer " + token_);
    return send("PUT", path_of(url), headers, bytes, content_type);
  }

  std::string token_;
};

TEST_F(StandinFiles, UploadAddressWorksOnceAndStoresTheBytes) {
  Json result = batch(Json::array({put_op("0", "/index.html", "<p>hi</p>")}))["results"][0];
  ASSERT_EQ(result["status"], "uploaded");
  std::string url = result["upload_url"];
  EXPECT_THAT(url, ::testing::StartsWith(service_.base_url() + "/upload/"));
  EXPECT_EQ(result["hash"], sha256_hex("<p>hi</p>"));

  EXPECT_EQ(upload(url, "<p>hi</p>", sha256_hex("<p>hi</p>")).status, 200);
  // Repeats the very same request, so the only reason left for a refusal is that the address was
  // used.
  Answer again = upload(url, "<p>hi</p>", sha256_hex("<p>hi</p>"));
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.body, "AccessDenied: upload address already used");

  auto files = service_.files(kEmail);
  ASSERT_TRUE(files.contains("/index.html"));
  EXPECT_EQ(files["/index.html"].bytes, "<p>hi</p>");
  EXPECT_EQ(files["/index.html"].sha256, sha256_hex("<p>hi</p>"));
  // Counts the bytes of "<p>hi</p>": 3 + 2 + 4 = 9.
  EXPECT_EQ(files["/index.html"].size, 9);
  // The upload was sent as application/octet-stream, so the stored type does not come from its
  // header.
  EXPECT_EQ(files["/index.html"].content_type, "text/html");
}

TEST_F(StandinFiles, UploadIsRefusedUnlessHeadersMatchTheBytes) {
  const std::string bytes = "body";
  const std::string hash = sha256_hex(bytes);
  struct Case {
    const char* name;
    std::string bytes;
    std::string hash;
    std::string content_type;
    bool with_bearer;
    int status;
    const char* reply;
  };
  // Each case breaks a single rule. In the second, header and body agree with each other but not
  // with the hash announced in the batch; in the third, the header is the announced one and only
  // the body differs.
  const Case cases[] = {
      {"wrong_content_type", bytes, hash, "application/json", false, 400,
       "InvalidArgument: Content-Type must be application/octet-stream"},
      {"hash_header_not_the_announced_one", "other", sha256_hex("other"), "application/octet-stream", false, 403,
       "SignatureDoesNotMatch: x-amz-meta-sha256 differs from the batch hash"},
      {"bytes_not_matching_the_hash", "changed", hash, "application/octet-stream", false, 400,
       "BadDigest: the body does not match x-amz-meta-sha256"},
      {"bearer_sent_along", bytes, hash, "application/octet-stream", true, 400,
       "InvalidArgument: an upload address takes no Authorization header"},
  };
  // One address serves all the cases and the valid upload at the end. If a refusal used it up, the
  // next case would get "already used" instead of its own message.
  std::string url = batch(Json::array({put_op("0", "/a.bin", bytes)}))["results"][0]["upload_url"];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer = upload(url, c.bytes, c.hash, c.content_type, c.with_bearer);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.reply);
  }
  EXPECT_TRUE(service_.files(kEmail).empty());
  EXPECT_EQ(upload(url, bytes, hash).status, 200) << "refused attempts do not use up the address";
}

TEST_F(StandinFiles, RefusedUploadAddressAnswersWhatTheTestSays) {
  std::string url = batch(Json::array({put_op("0", "/a.bin", "x")}))["results"][0]["upload_url"];
  // The upload that follows is correct in every header, so the status and text can only come from
  // this call.
  service_.refuse_upload(url, 403, "Request has expired");
  Answer answer = upload(url, "x", sha256_hex("x"));
  EXPECT_EQ(answer.status, 403);
  EXPECT_EQ(answer.body, "Request has expired");
}

TEST_F(StandinFiles, RefusedPathAnswersEveryUploadAddressOfItUntilCleared) {
  // Set by path before any address exists, so it also covers addresses handed out later. Each pass
  // of the loop asks for a new one and is refused again.
  service_.refuse_path_uploads("/big.bin", 413, "EntityTooLarge: over the limit");
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    std::string url = batch(Json::array({put_op("0", "/big.bin", "b")}))["results"][0]["upload_url"];
    Answer refused = upload(url, "b", sha256_hex("b"));
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(refused.body, "EntityTooLarge: over the limit");
  }
  std::string other = batch(Json::array({put_op("0", "/ok.bin", "o")}))["results"][0]["upload_url"];
  EXPECT_EQ(upload(other, "o", sha256_hex("o")).status, 200) << "another path is not refused";
  // Lifts the refusal set by refuse_path_uploads as well, although the name speaks only of
  // batches.
  service_.clear_batch_failures();
  std::string url = batch(Json::array({put_op("0", "/big.bin", "b")}))["results"][0]["upload_url"];
  EXPECT_EQ(upload(url, "b", sha256_hex("b")).status, 200);
  EXPECT_TRUE(service_.files(kEmail).contains("/big.bin"));
}

TEST_F(StandinFiles, BatchAnswersUnchangedAndErrorAndCounts) {
  service_.put_file(kEmail, "/same.txt", "same");
  service_.fail_batch_path("/bad.txt", "Quota exceeded");
  // One operation for each outcome. The put of /same.txt comes before its delete, so it still
  // finds the stored file with the same hash and answers "unchanged".
  Json data =
      batch(Json::array({put_op("0", "/same.txt", "same"), put_op("1", "/bad.txt", "b"), put_op("2", "/new.txt", "n"),
                         Json{{"op", "delete"}, {"id", "3"}, {"path", "/same.txt"}}}));
  EXPECT_EQ(data["results"][0], (Json{{"id", "0"}, {"path", "/same.txt"}, {"status", "unchanged"}}));
  EXPECT_EQ(data["results"][1],
            (Json{{"id", "1"}, {"path", "/bad.txt"}, {"status", "error"}, {"error", "Quota exceeded"}}));
  EXPECT_EQ(data["results"][2]["status"], "uploaded");
  EXPECT_EQ(data["results"][3], (Json{{"id", "3"}, {"path", "/same.txt"}, {"status", "deleted"}}));
  EXPECT_EQ(data["stats"], (Json{{"uploaded", 1}, {"unchanged", 1}, {"deleted", 1}, {"errors", 1}}));
  // Only /new.txt waits for bytes; the unchanged, failed and deleted entries open no upload
  // address.
  EXPECT_EQ(service_.pending_uploads(), 1u);
}

TEST_F(StandinFiles, ManifestComesInPagesWithOpaqueCursors) {
  // Stored out of order on purpose, since the pages must come sorted by path. Five files at two a
  // page make pages of 2, 2 and 1.
  for (const char* path : {"/e", "/a", "/c", "/b", "/d"}) service_.put_file(kEmail, path, path);
  service_.set_manifest_page_size(2);

  std::vector<std::vector<std::string>> pages;
  std::optional<std::string> cursor;
  // Three pages are expected; the limit of five keeps a listing that never ends from hanging the
  // test, and surplus pages fail the comparison below.
  for (int guard = 0; guard < 5; ++guard) {
    Answer answer =
        call("GET", cursor ? "/api/sync/manifest?cursor=" + *cursor : "/api/sync/manifest", std::nullopt, token_);
    ASSERT_EQ(answer.status, 200) << answer.body;
    Json data = answer.json()["data"];
    std::vector<std::string> paths;
    for (const Json& entry : data["files"]) paths.push_back(entry["path"]);
    pages.push_back(paths);
    // The last page has a null cursor, so the loop must leave before the cursor is read as a
    // string.
    if (!data["truncated"].get<bool>()) {
      EXPECT_TRUE(data["cursor"].is_null());
      break;
    }
    cursor = data["cursor"].get<std::string>();
  }
  EXPECT_EQ(pages, (std::vector<std::vector<std::string>>{{"/a", "/b"}, {"/c", "/d"}, {"/e"}}));

  EXPECT_EQ(call("GET", "/api/sync/manifest?cursor=2", std::nullopt, token_).status, 400)
      << "a cursor is the service's own token, not an offset";
}

TEST_F(StandinFiles, ManifestEntriesCarryTheStoredFile) {
  service_.put_file(kEmail, "/style.css", "body{}");
  Json entry = call("GET", "/api/sync/manifest", std::nullopt, token_).json()["data"]["files"][0];
  EXPECT_EQ(entry["path"], "/style.css");
  EXPECT_EQ(entry["size"], 6);
  EXPECT_EQ(entry["sha256"], sha256_hex("body{}"));
  EXPECT_EQ(entry["contentType"], "text/css");
  // The time of storing is not known to the test, so only its type is checked.
  EXPECT_TRUE(entry["uploadedAt"].is_number_integer());
}

TEST_F(StandinFiles, CursorOfAnotherAccountIsRefused) {
  service_.put_file(kEmail, "/a", "a");
  service_.put_file(kEmail, "/b", "b");
  // With two files, a page size of one makes the first page truncated, and so it carries a cursor.
  service_.set_manifest_page_size(1);
  std::string cursor = call("GET", "/api/sync/manifest", std::nullopt, token_).json()["data"]["cursor"];
  // The cursor is unaltered and the token is valid for its own account; only the pairing of the
  // two is wrong.
  std::string other = service_.create_account("bob@example.test", "password1").access_token;
  EXPECT_EQ(call("GET", "/api/sync/manifest?cursor=" + cursor, std::nullopt, other).status, 400);
}

}  // namespace
}  // namespace kelvo::standin::testing
