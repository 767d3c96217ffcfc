// Batch announcement of files and the PUT of their bytes to presigned addresses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api/upload.h"
#include "endpoint_fixture.h"
#include "support/testing.h"

namespace kelvo_client::api::client::testing {
namespace {

using ::kelvo_client::support::testing::PrintTo;

using kelvo::standin::sha256_hex;
using support::testing::FailsWith;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// Checks the two halves of a file upload: the batch request that announces files and brings back
// an address for those to be sent, and the PUT of the bytes to that address. The batch tests
// compare the JSON sent and feed odd replies to the reader. The upload tests first announce a file
// through the service, then write it to a temporary folder and upload it. They check what the
// service stored and how many uploads stayed pending, and that the address stays out of errors and
// logs.
std::vector<std::string> header_names(const RecordedRequest& r) {
  std::vector<std::string> names;
  for (const auto& [name, value] : r.headers) names.push_back(name);
  return names;
}

class BatchTest : public EndpointTest {};

TEST_F(BatchTest, SendsOperationsInOrderWithTheirKeysInOrder) {
  std::string hash_a = sha256_hex("alpha");
  // The three operations cover a path with a space, an empty file and a deletion in mixed case,
  // all of which must arrive exactly as written here.
  std::vector<BatchOp> ops{BatchOp::put("0", "/docs/a b.md", 5, hash_a),
                           BatchOp::put("1", "/empty.txt", 0, sha256_hex("")), BatchOp::remove("2", "/Old/Gone.md")};
  auto reply = api().batch(ops);
  ASSERT_THAT(reply, IsOk());

  RecordedRequest r = only_request("POST", "/api/sync/batch");
  EXPECT_EQ(r.query, "");
  // The body is compared as text, so the order of the keys counts too. A deletion carries neither
  // size nor hash, and the empty file sends a size of 0 and the hash of no bytes instead of
  // leaving them out.
  EXPECT_EQ(r.body, R"({"operations":[{"op":"put","id":"0","path":"/docs/a b.md","size":5,"hash":")" + hash_a +
                        R"("},{"op":"put","id":"1","path":"/empty.txt","size":0,"hash":")" + sha256_hex("") +
                        R"("},{"op":"delete","id":"2","path":"/Old/Gone.md"}]})");
  // The complete list of header names: an extra header added by the HTTP library would fail here.
  EXPECT_THAT(header_names(r), ElementsAre("Authorization", "Content-Length", "Content-Type", "Host"));
  EXPECT_EQ(r.header("Authorization"), "Bearer " + access_token_);
  EXPECT_EQ(r.header("Content-Type"), "application/json");

  ASSERT_EQ(reply->results.size(), 3u);
  EXPECT_EQ(reply->results[0].id, "0");
  EXPECT_EQ(reply->results[0].status, "uploaded");
  EXPECT_TRUE(reply->results[0].upload_url.has_value());
  EXPECT_EQ(reply->results[0].hash, hash_a);
  EXPECT_EQ(reply->results[2].status, "deleted");
  // The counters are uploaded, unchanged, deleted and errors, in that order: two puts and one
  // deletion give 2, 0, 1, 0.
  EXPECT_EQ(reply->stats, (BatchStats{2, 0, 1, 0}));
  EXPECT_THAT(logs_.messages(Level::Debug, kLogTarget), ElementsAre("Batch operation with 3 ops"));
  EXPECT_THAT(logs_.messages(Level::Info, kLogTarget), IsEmpty());
}

TEST_F(BatchTest, EmptyListSendsAnEmptyArray) {
  // An empty list is still sent as a request and is not answered locally.
  ASSERT_THAT(api().batch({}), IsOk());
  EXPECT_EQ(only_request("POST", "/api/sync/batch").body, R"({"operations":[]})");
  EXPECT_TRUE(logs_.contains(Level::Debug, "Batch operation with 0 ops"));
}

TEST_F(BatchTest, ResendAfterRefusedTokenCarriesTheSameBody) {
  // The service stops accepting the token while the client's clock still takes it for valid, so
  // the refusal is met only after the body has been sent once.
  service_.expire_access_tokens(kEmail);
  ASSERT_THAT(api().batch({BatchOp::put("0", "/a", -3, "h")}), IsOk());
  auto sent = service_.requests("POST", "/api/sync/batch");
  ASSERT_EQ(sent.size(), 2u);
  // The size is signed and passed on unchecked, so -3 arrives as -3. Judging it is left to the
  // service.
  EXPECT_EQ(sent[0].body, R"({"operations":[{"op":"put","id":"0","path":"/a","size":-3,"hash":"h"}]})");
  // The second attempt must send the same bytes again under a new token; a body used up by the
  // first attempt would arrive empty.
  EXPECT_EQ(sent[1].body, sent[0].body);
  EXPECT_NE(sent[1].header("Authorization"), sent[0].header("Authorization"));
}

TEST_F(BatchTest, ResultsWithoutOptionalValuesReadAsNone) {
  // Four shapes of a result: an object without the optional keys but with an unknown one, an
  // object with explicit nulls, and two arrays read by position. An array may end after the three
  // required values or anywhere among the optional ones.
  reply_with(
      "POST", "/api/sync/batch",
      envelope(R"({"results":[{"id":"0","path":"/a","status":"unchanged","extra":[1,{"x":2}]},)"
               R"({"id":"1","path":"/b","status":"odd","upload_url":null,"upload_id":null,"hash":null,"error":null},)"
               R"(["2","/c","error"],["3","/d","uploaded","http://u","up_1","h"]],)"
               R"("stats":[1,1,0,1]})"));
  auto reply = api().batch({});
  ASSERT_THAT(reply, IsOk());
  ASSERT_EQ(reply->results.size(), 4u);
  EXPECT_EQ(reply->results[0], (BatchResult{"0", "/a", "unchanged", {}, {}, {}, {}}));
  EXPECT_EQ(reply->results[1], (BatchResult{"1", "/b", "odd", {}, {}, {}, {}}));
  EXPECT_EQ(reply->results[2], (BatchResult{"2", "/c", "error", {}, {}, {}, {}}));
  // Six values fill the fields up to the hash; the seventh, the error, is absent and reads as
  // none.
  EXPECT_EQ(reply->results[3], (BatchResult{"3", "/d", "uploaded", "http://u", "up_1", "h", {}}));
  EXPECT_EQ(reply->stats, (BatchStats{1, 1, 0, 1}));
}

// One malformed reply and the error it must give, down to the line and column.
struct ReplyCase {
  const char* name;
  const char* data;   // the envelope's "data"
  const char* error;  // the full error text
};

class BatchReplyErrors : public EndpointTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(BatchReplyErrors, FailWithTheReadersText) {
  // The data is wrapped before it is sent, so the expected columns count from the start of the
  // wrapper, not from the start of the data.
  reply_with("POST", "/api/sync/batch", envelope(GetParam().data));
  EXPECT_THAT(api().batch({}), HasFullMessage(GetParam().error));
}

// The wrapper puts 23 characters in front of the data. For NoStats the 14 characters of data end
// at 23 + 14 = 37, where the missing field is noticed. CounterTooLarge uses 4294967296, which is
// 2^32 and so one more than an unsigned 32-bit counter can hold. Negative and fractional counters
// are refused as well, not rounded or wrapped.
INSTANTIATE_TEST_SUITE_P(
    Endpoints, BatchReplyErrors,
    ::testing::Values(
        ReplyCase{"NoStats", R"({"results":[]})",
                  "error decoding response body: missing field `stats` at line 1 column 37"},
        ReplyCase{"StatsWithoutDeleted", R"({"results":[],"stats":{"uploaded":0,"unchanged":0,"errors":0}})",
                  "error decoding response body: missing field `deleted` at line 1 column 84"},
        ReplyCase{"NegativeCounter", R"({"results":[],"stats":{"uploaded":-1,"unchanged":0,"deleted":0,"errors":0}})",
                  "error decoding response body: invalid value: integer `-1`, expected u32 at line 1 column 59"},
        ReplyCase{
            "CounterTooLarge", R"({"results":[],"stats":{"uploaded":4294967296,"unchanged":0,"deleted":0,"errors":0}})",
            "error decoding response body: invalid value: integer `4294967296`, expected u32 at line 1 column 67"},
        ReplyCase{"CounterFraction", R"({"results":[],"stats":{"uploaded":1.0,"unchanged":0,"deleted":0,"errors":0}})",
                  "error decoding response body: invalid type: floating point `1.0`, expected u32 at line 1 column 60"},
        ReplyCase{"NullResults", R"({"results":null,"stats":[0,0,0,0]})",
                  "error decoding response body: invalid type: null, expected a sequence at line 1 column 38"},
        ReplyCase{"NumericId", R"({"results":[{"id":0,"path":"/a","status":"unchanged"}],"stats":[0,0,0,0]})",
                  "error decoding response body: invalid type: integer `0`, expected a string at line 1 column 42"},
        ReplyCase{"ResultArrayTooShort", R"({"results":[["0","/a"]],"stats":[0,0,0,0]})",
                  "error decoding response body: invalid length 2, expected struct BatchResult with 7 elements at "
                  "line 1 column 45"},
        ReplyCase{"StatsArrayTooShort", R"({"results":[],"stats":[0,0,0]})",
                  "error decoding response body: invalid length 3, expected struct BatchStats with 4 elements at "
                  "line 1 column 52"},
        ReplyCase{"ResponseArrayTooShort", R"([[]])",
                  "error decoding response body: invalid length 1, expected struct BatchResponse with 2 elements at "
                  "line 1 column 27"},
        ReplyCase{"StatsAsText", R"({"results":[],"stats":"none"})",
                  "error decoding response body: invalid type: string \"none\", expected struct BatchStats at line 1 "
                  "column 51"},
        ReplyCase{"DuplicateKey", R"({"results":[],"results":[],"stats":[0,0,0,0]})",
                  "error decoding response body: duplicate field `results` at line 1 column 46"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BatchTest, BodyThatIsNotJsonIsAnErrorNotACrash) {
  service_.inject_fault("POST", "/api/sync/batch", Fault::malformed());
  auto reply = api().batch({BatchOp::put("0", "/a", 1, "h")});
  ASSERT_FALSE(reply.has_value());
  EXPECT_THAT(reply, HasMessage("error decoding response body"));
}

TEST_F(BatchTest, FailuresOfTheRequestPathComeBackUnchanged) {
  service_.inject_fault("POST", "/api/sync/batch", Fault::with_status(500, "boom", "text/plain"));
  EXPECT_THAT(api().batch({}), HasFullMessage("Request failed: 500 Internal Server Error - boom"));
  // A reply that reports failure in its envelope gives "API error" with the service's own text,
  // while the 500 above gives the status line and the body.
  service_.inject_fault("POST", "/api/sync/batch", Fault::unsuccessful("quota"));
  EXPECT_THAT(api().batch({}), HasFullMessage("API error: quota"));
}

// ---- The presigned upload -----------------------------------------------------------------

UploadOptions expecting(std::string sha256) {
  // The other options keep their defaults, so the test changes one rule at a time.
  UploadOptions options;
  options.expected_sha256 = std::move(sha256);
  return options;
}

UploadOptions stalling_after(std::chrono::milliseconds limit) {
  UploadOptions options;
  options.stall_limit = limit;
  return options;
}

// Adds the steps that come before an upload: announcing the file to get an address, and writing
// the local copy. They are separate so that a test can announce one content and put another on
// disk, or none.
class UploadTest : public EndpointTest {
 protected:
  // Announces one file and returns its upload address.
  std::string announce(const std::string& path, const std::string& bytes) {
    auto reply = api().batch({BatchOp::put("0", path, static_cast<std::int64_t>(bytes.size()), sha256_hex(bytes))});
    EXPECT_THAT(reply, IsOk());
    // A helper that returns a value cannot use ASSERT, so a failed announcement is recorded above
    // and an empty address is returned instead of reading a missing one.
    if (!reply || reply->results.empty() || !reply->results[0].upload_url) return {};
    return *reply->results[0].upload_url;
  }

  fs::path local(const std::string& name, const std::string& bytes) {
    fs::path p = dir_.path() / name;
    write_file(p, bytes);
    return p;
  }

  // Nothing that could carry the address's secret reached a log line.
  void expect_address_not_logged(const std::string& url) {
    // The last path segment is the part that lets its holder upload, for example "abc" in
    // ".../upload/abc".
    std::string secret = url.substr(url.rfind('/') + 1);
    EXPECT_FALSE(logs_.any_contains(secret));
  }
};

TEST_F(UploadTest, SendsTheBytesWithExactlyTheTwoHeadersAndNoToken) {
  std::string bytes = "<h1>Hello</h1>\n";
  std::string url = announce("/index.html", bytes);
  fs::path file = local("index.html", bytes);

  ASSERT_THAT(api().upload_file(url, file, sha256_hex(bytes)), IsOk());

  // The service records requests by path, so the base URL is cut off the front of the address.
  auto puts = service_.requests("PUT", url.substr(service_.base_url().size()));
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].body, bytes);
  // An exact list again. The bearer token must not go to an upload address, which need not belong
  // to the service that issued the token. Content-Length is 15 here, known before the first byte
  // is sent.
  EXPECT_THAT(puts[0].headers, ElementsAre(Pair("Content-Length", std::to_string(bytes.size())),
                                           Pair("Content-Type", "application/octet-stream"), Pair("Host", ::testing::_),
                                           Pair("x-amz-meta-sha256", sha256_hex(bytes))));
  // The PUT names no path of its own; the service stores the bytes under the path announced for
  // this address.
  EXPECT_EQ(service_.files(kEmail).at("/index.html").bytes, bytes);
  EXPECT_THAT(service_.requests("POST", "/api/auth/refresh"), IsEmpty());

  std::string quoted = "\"" + file.string() + "\"";
  // The log names the local file, not the address, so the transfer can be followed without
  // revealing where it went.
  EXPECT_THAT(logs_.messages(Level::Debug, kLogTarget),
              ElementsAre("Batch operation with 1 ops", "Uploading file " + quoted));
  EXPECT_THAT(logs_.messages(Level::Info, kLogTarget), ElementsAre("Uploaded: " + quoted));
  expect_address_not_logged(url);
}

TEST_F(UploadTest, LargeFileIsStreamedWhole) {
  // The 17 extra bytes make the last block a short one for buffer sizes that are a power of two.
  std::string bytes(5 * 1024 * 1024 + 17, '\0');
  // The pattern repeats after 251 bytes, which does not divide a power-of-two block size.
  // Neighbouring blocks therefore differ, and a block lost, repeated or swapped changes the hash.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) % 251);
  std::string url = announce("/big.bin", bytes);
  ASSERT_THAT(api().upload_file(url, local("big.bin", bytes), sha256_hex(bytes)), IsOk());
  EXPECT_EQ(service_.files(kEmail).at("/big.bin").sha256, sha256_hex(bytes));
}

TEST_F(UploadTest, EmptyFileUploads) {
  std::string url = announce("/empty.txt", "");
  ASSERT_THAT(api().upload_file(url, local("empty.txt", ""), sha256_hex("")), IsOk());
  // A body of no bytes must still be sent as a complete PUT, or the announced file would stay
  // pending.
  EXPECT_EQ(service_.files(kEmail).at("/empty.txt").size, 0);
}

TEST_F(UploadTest, CopiesUploadAtOnceOverTheSharedPool) {
  constexpr int kFiles = 8;
  std::vector<std::string> urls;
  std::vector<fs::path> files;
  for (int i = 0; i < kFiles; ++i) {
    std::string bytes = "file " + std::to_string(i);
    urls.push_back(announce("/f" + std::to_string(i), bytes));
    files.push_back(local("f" + std::to_string(i), bytes));
  }
  // Sized before the threads start: each thread writes its own element, so the vector needs no
  // lock and must not grow.
  std::vector<support::Status> results(kFiles);
  {
    // The inner block ends before the results are read, and the destructors of the jthreads join
    // there.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kFiles; ++i) {
      // The index and the client copy are captured by value, since the loop goes on changing i
      // while the thread runs. The lists are captured by reference and outlive the block.
      threads.emplace_back([&, i, copy = api()] {
        results[i] = copy.upload_file(urls[i], files[i], sha256_hex("file " + std::to_string(i)));
      });
    }
  }
  for (int i = 0; i < kFiles; ++i) EXPECT_THAT(results[i], IsOk()) << i;
  EXPECT_EQ(service_.files(kEmail).size(), static_cast<std::size_t>(kFiles));
}

TEST_F(UploadTest, RefusedAddressReportsStatusAndBodyWithoutRefresh) {
  std::string url = announce("/a.txt", "a");
  service_.refuse_upload(url, 403, "Request has expired");
  auto result = api().upload_file(url, local("a.txt", "a"), sha256_hex("a"));
  EXPECT_THAT(result, HasFullMessage("File upload failed: 403 Forbidden - Request has expired"));
  // The status travels with the error, so the sync pass tells a refused file from a passing fault.
  ASSERT_FALSE(result.has_value());
  // Checked first because the next line reads through the pointer.
  ASSERT_NE(result.error().find<UploadFailed>(), nullptr);
  EXPECT_EQ(result.error().find<UploadFailed>()->status, 403);
  // A 403 from an upload address concerns that address, not the session, so a new access token
  // would not help.
  EXPECT_THAT(service_.requests("POST", "/api/auth/refresh"), IsEmpty());
  EXPECT_FALSE(logs_.contains(Level::Info, "Uploaded: \"" + (dir_.path() / "a.txt").string() + "\""));
  expect_address_not_logged(url);
}

// A signature mismatch reply names the signature it was given and the request it signed:
// the refusal's text keeps the reply but not the address's secret parts.
TEST_F(UploadTest, RefusalThatEchoesTheAddressKeepsItsSecretPartsOut) {
  // A run of 64 equal letters that appears nowhere else, so finding it in an error or a log line
  // can only mean that the signature got through.
  const std::string signature(64, 'c');
  struct Case {
    std::string name;
    std::string body;  // "{secret}", "{signature}" and "{url}" stand for those of the address
    std::string want;  // the text after "File upload failed: 403 Forbidden - "
  };
  // Between them the cases echo the signature, the secret path segment, the whole address and
  // nothing at all. The harmless text around the secrets has to survive, such as the expiry of
  // 900, since it explains the refusal. The whole address turns into one mark, not one for each
  // secret part.
  for (const Case& c : {
           Case{"signature", "<SignatureProvided>{signature}</SignatureProvided><X-Amz-Expires>900</X-Amz-Expires>",
                "<SignatureProvided><upload address></SignatureProvided><X-Amz-Expires>900</X-Amz-Expires>"},
           Case{"canonical_request", "<CanonicalRequest>PUT /upload/{secret}\nX-Amz-Expires=900</CanonicalRequest>",
                "<CanonicalRequest>PUT /upload/<upload address>\nX-Amz-Expires=900</CanonicalRequest>"},
           Case{"whole_address", "no upload at {url}", "no upload at <upload address>"},
           Case{"nothing_echoed", "Request has expired", "Request has expired"},
       }) {
    SCOPED_TRACE(c.name);
    std::string url = announce("/a.txt", "a");
    std::string secret = url.substr(url.rfind('/') + 1);
    // The address from the service has no query, so one in the form of a signed address is added.
    // The refusal below is registered for the address without it.
    std::string signed_url = url + "?X-Amz-Expires=900&X-Amz-Signature=" + signature;
    std::string body = c.body;
    // Fills in the first occurrence of each placeholder the body contains. A case without
    // placeholders keeps its text, which shows that ordinary refusals pass through unchanged.
    for (auto [key, value] :
         {std::pair<std::string, std::string>{"{secret}", secret}, {"{signature}", signature}, {"{url}", signed_url}}) {
      if (auto at = body.find(key); at != std::string::npos) body.replace(at, key.size(), value);
    }
    service_.refuse_upload(url, 403, body);
    auto result = api().upload_file(signed_url, local("a.txt", "a"), sha256_hex("a"));
    EXPECT_THAT(result, HasFullMessage("File upload failed: 403 Forbidden - " + c.want));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().find<UploadFailed>()->status, 403);
    expect_address_not_logged(url);
    EXPECT_FALSE(logs_.any_contains(signature));
  }
}

TEST_F(UploadTest, RefusalWhoseBodyCannotBeReadEndsAfterTheDash) {
  std::string url = announce("/a.txt", "a");
  service_.refuse_upload(url, 403, "AccessDenied: expired");
  // The reply breaks off before its body is complete. The status is known by then, so the error
  // still reports the 403 and leaves the text after the dash empty instead of turning into a
  // transport error.
  service_.inject_fault("PUT", "/upload/*", Fault::truncated());
  EXPECT_THAT(api().upload_file(url, local("a.txt", "a"), sha256_hex("a")),
              HasFullMessage("File upload failed: 403 Forbidden - "));
}

TEST_F(UploadTest, MissingFileSendsNothing) {
  std::string url = announce("/gone.txt", "x");
  fs::path file = dir_.path() / "gone.txt";
  auto result = api().upload_file(url, file, sha256_hex("x"));
  EXPECT_THAT(result,
              HasFullMessage("Failed to read file \"" + file.string() + "\": No such file or directory (os error 2)"));
  // The announced upload is still open, so the address was not used up.
  EXPECT_EQ(service_.pending_uploads(), 1u);
  // The last request the service saw is the announcement, a POST, so no PUT was begun.
  EXPECT_EQ(service_.requests().back().method, "POST");
}

// A file that changed after it was announced must not be stored under the announced hash:
// the transfer is cut before its last bytes.
struct ChangedCase {
  // The announced bytes give the hash and the size the service expects; the bytes on disk are what
  // the upload finds when it opens the file.
  const char* name;
  std::string announced;
  std::string on_disk;
};

class UploadChangedFile : public UploadTest, public ::testing::WithParamInterface<ChangedCase> {};

TEST_P(UploadChangedFile, IsNotCompleted) {
  const ChangedCase& c = GetParam();
  std::string url = announce("/doc.md", c.announced);
  fs::path file = local("doc.md", c.on_disk);
  // The hash argument is the announced one and no separate expectation is given, so the content is
  // checked against this hash.
  auto result = api().upload_file(url, file, sha256_hex(c.announced));
  EXPECT_THAT(result, HasFullMessage("File changed since it was indexed: \"" + file.string() + "\""));
  EXPECT_THAT(result, FailsWith<UploadContentChanged>());
  // The request never completed: the service saw no whole PUT and stored nothing.
  EXPECT_THAT(service_.requests("PUT", url.substr(service_.base_url().size())), IsEmpty());
  EXPECT_FALSE(service_.files(kEmail).contains("/doc.md"));
  // The upload remains pending, so the path can be announced again with the new content and
  // nothing wrong has been stored in between.
  EXPECT_EQ(service_.pending_uploads(), 1u);
  EXPECT_FALSE(logs_.any_contains("Uploaded: "));
}

// Three MiB that differ in the last byte alone. The mismatch cannot be known until the whole file
// has been hashed, when most of it may already have been sent, so this case tests that the end is
// held back.
std::string big(char last) {
  std::string s(3 * 1024 * 1024, 'x');
  s.back() = last;
  return s;
}

// Covers a change at the same size, a longer file, a shorter one and an emptied one. "hello"
// against "jello" cannot be found by comparing sizes; it takes the hash.
INSTANTIATE_TEST_SUITE_P(Endpoints, UploadChangedFile,
                         ::testing::Values(ChangedCase{"SameSizeOtherBytes", "hello", "jello"},
                                           ChangedCase{"Grew", "hello", "hello, world"},
                                           ChangedCase{"Shrank", "hello", "hell"},
                                           ChangedCase{"EmptiedOut", "hello", ""},
                                           ChangedCase{"LastByteOfALargeFile", big('a'), big('b')}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UploadTest, ExpectedHashIsCheckedApartFromTheHeader) {
  // The header carries the reply's hash; the content must match what was announced.
  std::string url = announce("/a.txt", "new");
  fs::path file = local("a.txt", "new");
  // The header hash matches the file, but the expected one does not, so the upload is stopped.
  // Checking the content against the header alone would let this file through.
  auto result = api().upload_file(url, file, sha256_hex("new"), expecting(sha256_hex("old")));
  EXPECT_THAT(result, FailsWith<UploadContentChanged>());
  // The same address works on the second attempt, because the stopped transfer never completed and
  // did not use it up.
  ASSERT_THAT(api().upload_file(url, file, sha256_hex("new"), expecting(sha256_hex("new"))), IsOk());
}

// Only http and https: an address of another scheme is never followed, so a file:// address
// from the service cannot write a local file; the address shows in no error or log line.
class UploadAddressRefused : public UploadTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(UploadAddressRefused, BeforeAnythingIsSent) {
  fs::path target = dir_.path() / "target-secret-sig";
  std::string url = std::string(GetParam()) + target.string();
  fs::path file = local("a.txt", "a");
  // No file is announced here, so after this the service must see no request whatever.
  service_.clear_requests();
  auto result = api().upload_file(url, file, sha256_hex("a"));
  EXPECT_THAT(result, HasFullMessage("Upload address must be an http or https address"));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_THAT(service_.requests(), IsEmpty());
  EXPECT_FALSE(logs_.any_contains("target-secret-sig"));
}

INSTANTIATE_TEST_SUITE_P(Endpoints, UploadAddressRefused,
                         ::testing::Values("file://", "FILE://", "ftp://127.0.0.1", "dict://127.0.0.1", ""),
                         [](const auto& info) {
                           std::string n;
                           for (char c : std::string(info.param)) {
                             // The cast is needed because isalnum() is undefined for negative
                             // values, which a plain char can hold.
                             if (std::isalnum(static_cast<unsigned char>(c))) n.push_back(c);
                           }
                           return "Scheme_" + n + std::to_string(info.index);
                         });

TEST_F(UploadTest, UpperCaseSchemeIsHttp) {
  std::string url = announce("/a.txt", "a");
  // Replaces the first four letters, "http", and keeps the rest. Schemes are case-insensitive, so
  // the check for http and https must not refuse this form.
  std::string upper = "HTTP" + url.substr(4);
  ASSERT_THAT(api().upload_file(upper, local("a.txt", "a"), sha256_hex("a")), IsOk());
}

TEST_F(UploadTest, TransportFailureDoesNotNameTheAddress) {
  // A port nothing listens on: the connection is refused.
  StandIn other;
  // The address is read while the second service runs and is used after it has stopped, so it
  // names a port that was real but no longer answers.
  std::string closed = other.base_url();
  other.stop();
  std::string url = closed + "/upload/s3cr3t-path?X-Amz-Signature=deadbeef";
  auto result = api().upload_file(url, local("a.txt", "a"), sha256_hex("a"));
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().message(), ::testing::StartsWith("error sending request: "));
  // The full text includes the causes below the message, where a transport library would typically
  // name the address it could not reach.
  EXPECT_THAT(result.error().full(), ::testing::Not(::testing::HasSubstr("s3cr3t")));
  EXPECT_THAT(result.error().full(), ::testing::Not(::testing::HasSubstr("deadbeef")));
  EXPECT_FALSE(logs_.any_contains("s3cr3t"));
}

TEST_F(UploadTest, HashThatIsNoHeaderValueIsRefused) {
  std::string url = announce("/a.txt", "a");
  // The line break would end the header early and turn the rest into a header of its own, so the
  // value is refused as a whole instead of being cut or escaped.
  auto result = api().upload_file(url, local("a.txt", "a"), "abc\r\nX-Evil: 1");
  EXPECT_THAT(result, HasFullMessage("error sending request: invalid value for header x-amz-meta-sha256"));
  // The refusal comes before the transfer, which leaves the announced upload open.
  EXPECT_EQ(service_.pending_uploads(), 1u);
}

TEST_F(UploadTest, StallEndsTheExchange) {
  // The service takes the whole body and then goes silent: no progress either way.
  std::string url = announce("/a.txt", "a");
  // The reply is held until the stand-in stops, so only the stall rule can end the exchange.
  service_.inject_fault("PUT", "/upload/*", Fault::gated("never"));
  auto started = std::chrono::steady_clock::now();
  // The limit is 300 ms without progress, not 300 ms for the whole upload, so a slow but moving
  // transfer is not cut by it.
  auto result =
      api().upload_file(url, local("a.txt", "a"), sha256_hex("a"), stalling_after(std::chrono::milliseconds(300)));
  EXPECT_THAT(result, HasFullMessage("error sending request: no progress for 300 ms"));
  // The gate has a time limit of its own. Ending in less than half of it shows that the stall rule
  // stopped the wait, and still leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, Fault::kGateLimit / 2);
}

}  // namespace
}  // namespace kelvo_client::api::client::testing
