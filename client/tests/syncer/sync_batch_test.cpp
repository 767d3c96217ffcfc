// One batch request and its reply: matching results to files by id, every status word,
// replies that cannot be read, and the PUT of the bytes.
#include "engine_fixture.h"
#include "support/testing.h"

namespace kelvo_client::syncer::testing {
namespace {

using ::kelvo_client::support::testing::PrintTo;

using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

struct ReplyCase {
  std::string name;
  std::string body;                       // the whole reply body, envelope included
  std::vector<std::string> results;       // per file: "" for success, else the error message
  std::vector<support::log::Line> lines;  // lines of the syncer that must appear
};

// The data is pasted in as raw text, not built as JSON, so a case can give it a shape that the
// client cannot read.
std::string envelope(const std::string& data) { return R"({"success":true,"data":)" + data + R"(,"error":null})"; }
// The stats are fixed and need not agree with the results. That shows where the summary line gets
// its numbers: with an empty result list it still logs 2 unchanged.
std::string with_results(const std::string& results) {
  return envelope(R"({"results":)" + results + R"(,"stats":{"uploaded":0,"unchanged":2,"deleted":0,"errors":0}})");
}

support::log::Line line(Level level, std::string text) { return {level, std::string(kLogTarget), std::move(text)}; }

class SyncBatchReplies : public EngineTest, public ::testing::WithParamInterface<ReplyCase> {
 protected:
  // An operation's id is the file's position in the list given to sync_batch. Sorting by path
  // makes a.md id 0 and b.md id 1 whatever order the index returns, and the bodies in the table
  // depend on that.
  std::vector<indexer::FileEntry> two_files() {
    write("a.md", "alpha");
    write("b.md", "beta");
    scan();
    auto files = rows();
    std::sort(files.begin(), files.end(),
              [](const auto& l, const auto& r) { return l.relative_path < r.relative_path; });
    return files;
  }
};

// Turns each status into text so that one comparison covers both outcomes and the order. An empty
// string means success.
std::vector<std::string> messages(const std::vector<Status>& results) {
  std::vector<std::string> out;
  for (const Status& r : results) out.push_back(r ? std::string() : r.error().message());
  return out;
}

// The result list follows the files passed in, not the reply: one entry per file, even when the
// reply has fewer entries, more entries or none that can be read.
TEST_P(SyncBatchReplies, OneResultPerFileInOrder) {
  const ReplyCase& c = GetParam();
  const auto files = two_files();
  service_.inject_fault("POST", "/api/sync/batch", Fault::with_status(200, c.body));

  const auto results = engine_->sync_batch(files);

  EXPECT_THAT(messages(results), ElementsAreArray(c.results));
  const auto lines = logs_.lines();
  for (const auto& want : c.lines) EXPECT_THAT(lines, Contains(want));
  // The "uploaded" cases lack either the address or the hash, and the other cases give no reason
  // to send bytes. A PUT here would mean that a half-filled result was acted upon.
  for (const auto& request : service_.requests()) EXPECT_NE(request.method, "PUT") << "nothing is uploaded";
}

// The id alone ties a result to a file: in "matched_by_id_not_order" the order is reversed and the
// paths are wrong, yet id 0 still fails a.md. Faults in single entries stay with their file, while
// a body that cannot be decoded fails both: one numeric id, or absent stats, is enough. An
// unsuccessful envelope does the same although its data is well formed.
INSTANTIATE_TEST_SUITE_P(
    Table, SyncBatchReplies,
    ::testing::Values(
        ReplyCase{"empty_results",
                  with_results("[]"),
                  {"Missing batch result for op id 0 (a.md)", "Missing batch result for op id 1 (b.md)"},
                  {line(Level::Error, "Missing batch result for op id 0 (a.md)"),
                   line(Level::Info, "Batch response: 0 uploaded, 2 unchanged, 0 errors")}},
        ReplyCase{"matched_by_id_not_order",
                  with_results(R"([{"id":"1","path":"/zzz","status":"unchanged"},)"
                               R"({"id":"0","path":"/yyy","status":"error","error":"too big"}])"),
                  {"Server error: too big", ""},
                  {line(Level::Error, "Server error for a.md: too big"),
                   line(Level::Debug, "File unchanged on server: b.md")}},
        ReplyCase{"later_duplicate_wins",
                  with_results(R"([{"id":"0","path":"/a.md","status":"error","error":"first"},)"
                               R"({"id":"0","path":"/a.md","status":"unchanged"},)"
                               R"({"id":"1","path":"/b.md","status":"unchanged"}])"),
                  {"", ""},
                  {line(Level::Warn, "Duplicate batch result id: 0")}},
        ReplyCase{"unknown_id_only_warns",
                  with_results(R"([{"id":"0","path":"/a.md","status":"unchanged"},)"
                               R"({"id":"1","path":"/b.md","status":"unchanged"},)"
                               R"({"id":"7","path":"/c.md","status":"unchanged"}])"),
                  {"", ""},
                  {line(Level::Warn, "Batch response included 1 unexpected result(s)")}},
        ReplyCase{"uploaded_without_address_or_hash",
                  with_results(R"([{"id":"0","path":"/a.md","status":"uploaded"},)"
                               R"({"id":"1","path":"/b.md","status":"uploaded","upload_url":"http://127.0.0.1:9/x"}])"),
                  {"Missing upload_url", "Missing hash"},
                  {line(Level::Error, "Server returned 'uploaded' status but no upload_url for: a.md"),
                   line(Level::Error, "Server returned 'uploaded' status but no hash for: b.md")}},
        ReplyCase{"status_words_are_case_sensitive",
                  with_results(R"([{"id":"0","path":"/a.md","status":"Uploaded"},)"
                               R"({"id":"1","path":"/b.md","status":"UNCHANGED"}])"),
                  {"Unexpected status: Uploaded", "Unexpected status: UNCHANGED"},
                  {line(Level::Error, "Unexpected status 'Uploaded' for: a.md")}},
        ReplyCase{"error_without_text",
                  with_results(R"([{"id":"0","path":"/a.md","status":"error"},)"
                               R"({"id":"1","path":"/b.md","status":"error","error":null}])"),
                  {"Server error: Unknown error", "Server error: Unknown error"},
                  {line(Level::Error, "Server error for b.md: Unknown error")}},
        ReplyCase{"numeric_id_unreadable",
                  with_results(R"([{"id":0,"path":"/a.md","status":"unchanged"}])"),
                  {"Batch request failed: error decoding response body",
                   "Batch request failed: error decoding response body"},
                  {line(Level::Error, "Batch request failed: error decoding response body")}},
        ReplyCase{"missing_stats_unreadable",
                  envelope(R"({"results":[]})"),
                  {"Batch request failed: error decoding response body",
                   "Batch request failed: error decoding response body"},
                  {}},
        ReplyCase{
            "envelope_unsuccessful",
            R"({"success":false,"data":{"results":[],"stats":{"uploaded":0,"unchanged":0,"deleted":0,"errors":0}},)"
            R"("error":"storage offline"})",
            {"Batch request failed: API error: storage offline", "Batch request failed: API error: storage offline"},
            {line(Level::Error, "Batch request failed: API error: storage offline")}}),
    [](const auto& info) { return info.param.name; });

// Derives from the parameterised fixture only to share two_files(). Its tests are plain TEST_F, so
// they must not call GetParam().
class SyncBatchTest : public SyncBatchReplies {};

TEST_F(SyncBatchTest, A403AfterTheRefreshFailsEveryFileWithTheSessionText) {
  const auto files = two_files();
  // The two faults are used in order. The 401 makes the client refresh and send the batch again,
  // and that second request meets the 403, hence two requests in the journal. A refusal after a
  // successful refresh counts as an ended session, not as a fault of either file.
  service_.inject_fault("POST", "/api/sync/batch", Fault::with_status(401, R"({"error":"expired"})"));
  service_.inject_fault("POST", "/api/sync/batch", Fault::with_status(403, R"({"error":"forbidden"})"));

  const auto results = engine_->sync_batch(files);

  const std::string want = "Batch request failed: Session expired. Please run `kelvo login` again.";
  EXPECT_THAT(messages(results), ElementsAreArray({want, want}));
  EXPECT_EQ(service_.requests("POST", "/api/sync/batch").size(), 2u);
}

TEST_F(SyncBatchTest, ThePutCarriesTheRepliedHashAndNoAuthorization) {
  const auto files = two_files();
  // Deliberately not the hash of "alpha". The PUT must repeat what the reply said, and a header
  // computed from the file or taken from the index would show up as a difference.
  const std::string other_hash(64, 'e');
  const std::string address = service_.base_url() + "/upload/not-handed-out";
  service_.inject_fault("POST", "/api/sync/batch",
                        Fault::with_status(200, with_results(R"([{"id":"0","path":"/a.md","status":"uploaded",)"
                                                             R"("upload_url":")" +
                                                             address + R"(","hash":")" + other_hash +
                                                             R"("},)"
                                                             R"({"id":"1","path":"/b.md","status":"unchanged"}])")));

  const auto results = engine_->sync_batch(files);

  // Results stay separate: the failed upload of a.md leaves the unchanged b.md a success.
  EXPECT_THAT(messages(results),
              ElementsAreArray({"File upload failed: 404 Not Found - NoSuchUpload: unknown upload address", ""}));
  const auto puts = service_.requests("PUT", "/upload/not-handed-out");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].header("x-amz-meta-sha256"), other_hash);
  EXPECT_EQ(puts[0].header("Content-Type"), "application/octet-stream");
  // The address is all the upload needs. The session token belongs to the service's own routes and
  // must not travel to whatever host the reply names.
  EXPECT_EQ(puts[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(puts[0].body, "alpha");
  EXPECT_THAT(logs_.lines(), Contains(line(Level::Error,
                                           "Failed to upload a.md: File upload failed: 404 Not Found - "
                                           "NoSuchUpload: unknown upload address")));
  EXPECT_FALSE(logs_.any_contains("not-handed-out")) << "the upload address must never be logged";
}

TEST_F(SyncBatchTest, TheRequestAnnouncesServicePathsSizesAndIndexHashes) {
  // Capitals and a space are chosen to show the mapping to a service path: a leading slash, lower
  // case, and the space kept, which gives "/docs/read me.md".
  write("Docs/Read Me.MD", "hello");
  scan();
  const auto files = rows();

  const auto results = engine_->sync_batch(files);

  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].has_value());
  const auto batches = service_.requests("POST", "/api/sync/batch");
  ASSERT_EQ(batches.size(), 1u);
  // Compared as text, so the order of the keys and the lack of spaces count too. The size is in
  // bytes, 5 for "hello", and the id is a string even though it is a number inside.
  EXPECT_EQ(batches[0].body, R"({"operations":[{"op":"put","id":"0","path":"/docs/read me.md","size":5,"hash":")" +
                                 sha256("hello") + R"("}]})");
  EXPECT_EQ(remote_hashes().at("/docs/read me.md"), sha256("hello"));
}

// sync_batch has no shortcut for an empty list. A caller that wants no traffic must check before
// the call, as the pass does when it has no files to sync.
TEST_F(SyncBatchTest, AnEmptyListStillSendsOneEmptyRequest) {
  const auto results = engine_->sync_batch({});

  EXPECT_THAT(results, IsEmpty());
  const auto batches = service_.requests("POST", "/api/sync/batch");
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].body, R"({"operations":[]})");
}

}  // namespace
}  // namespace kelvo_client::syncer::testing
