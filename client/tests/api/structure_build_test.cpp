// Project structure, build trigger, publish and the chunk manifest.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "endpoint_fixture.h"
#include "support/testing.h"

namespace kelvo_client::api::client::testing {
namespace {

using ::kelvo_client::support::testing::FailsWith;
using ::kelvo_client::support::testing::PrintTo;

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks the client's calls for the project structure, the build trigger, publishing and the chunk
// manifest against a test service. Tests either let the service work on content loaded for kEmail
// or plant a raw reply when they need a shape or number it would not produce by itself. Structure
// updates follow a version check: the caller sends the version its edits are based on, and the
// service refuses them if it has moved on. Expired tokens are used to show that a repeated request
// matches the first one. Decoding failures are compared by full text, including the column.
class StructureTest : public EndpointTest {
 protected:
  // Builds a new document on each call, so a test can compare its own copy with a fresh sample()
  // to see whether the client changed it.
  static structure::ProjectStructure sample() {
    structure::ProjectStructure doc;
    // The document's own version is plain content and is separate from the version the service
    // counts. With 7 here and 0 and 1 there, a mix-up would show.
    doc.version = 7;
    doc.global_instructions = "Be \"brief\"";
    doc.folders["/Docs"].instructions = "Guides";
    // The first member is unset and leaves no key in the JSON, so this entry is written as
    // {"ignore":true}.
    doc.files["/Docs/a.md"] = structure::FileConfig{std::nullopt, true};
    doc.ignore_patterns = {"*.tmp"};
    return doc;
  }
};

TEST_F(StructureTest, GetReturnsTheServiceCopyWithVersionZeroWhenItHoldsNone) {
  // Nothing was stored for this account, and that is not an error: the caller gets version 0 and
  // an empty document. That 0 is also the base version the first update has to send.
  auto reply = api().get_project_structure();
  ASSERT_THAT(reply, IsOk());
  EXPECT_EQ(reply->version, 0);
  EXPECT_EQ(reply->structure, structure::ProjectStructure{});
  RecordedRequest r = only_request("GET", "/api/sync/project-structure");
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.header("Content-Type").has_value());
  EXPECT_THAT(logs_.messages(Level::Debug, kLogTarget), ElementsAre("Fetching project structure"));
  EXPECT_THAT(logs_.messages(Level::Info, kLogTarget), ElementsAre("Fetched project structure (version 0)"));
}

TEST_F(StructureTest, UpdateSendsCopyAndBaseVersionAndLeavesTheDocument) {
  structure::ProjectStructure doc = sample();
  auto reply = api().update_project_structure(doc, 0);
  ASSERT_THAT(reply, IsOk());
  // The service counts from the base version 0 to 1, while the document comes back equal to what
  // was sent.
  EXPECT_EQ(reply->version, 1);
  EXPECT_EQ(reply->structure, doc);
  // The client must not write the new version, or anything else, into the caller's document.
  EXPECT_EQ(doc, sample());
  RecordedRequest r = only_request("PUT", "/api/sync/project-structure");
  EXPECT_EQ(
      r.body,
      R"({"structure":{"version":7,"globalInstructions":"Be \"brief\"","folders":{"/Docs":{"instructions":"Guides"}},)"
      R"("files":{"/Docs/a.md":{"ignore":true}},"ignorePatterns":["*.tmp"]},"baseVersion":0})");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_THAT(logs_.messages(Level::Debug, kLogTarget), ElementsAre("Updating project structure (base version 0)"));
  EXPECT_THAT(logs_.messages(Level::Info, kLogTarget), ElementsAre("Updated project structure (new version 1)"));
}

// Versions are signed on both sides: the base -5 goes out as a plain number and -1 is read back.
// The reply is planted so that the service's own version check does not decide the outcome.
TEST_F(StructureTest, NegativeBaseVersionIsWrittenAsANumber) {
  reply_with(
      "PUT", "/api/sync/project-structure",
      envelope(
          R"({"structure":{"version":1,"folders":{},"files":{},"ignorePatterns":[]},"version":-1,"updatedAt":0})"));
  auto reply = api().update_project_structure(structure::ProjectStructure{}, -5);
  ASSERT_THAT(reply, IsOk());
  EXPECT_EQ(reply->version, -1);
  EXPECT_THAT(only_request("PUT", "/api/sync/project-structure").body, ::testing::EndsWith(R"(,"baseVersion":-5})"));
}

TEST_F(StructureTest, StaleBaseVersionIsARequestFailureWith409) {
  // The 4 passed beside the document is the service's current version. It is compared with the
  // base version, whereas the `version` of 1 inside the document plays no part in the conflict.
  service_.set_project_structure(kEmail, Json::parse(R"({"version":1,"folders":{},"files":{},"ignorePatterns":[]})"),
                                 4);
  auto reply = api().update_project_structure(sample(), 3);
  // The service's answer is kept word for word in the error text, so both versions, 3 and 4, reach
  // the caller.
  EXPECT_THAT(reply, HasFullMessage(R"(Request failed: 409 Conflict - {"success":false,"data":null,)"
                                    R"("error":"Version conflict: base version 3, current version 4"})"));
  EXPECT_THAT(logs_.messages(Level::Info, kLogTarget), IsEmpty());
}

// Callers take the service's copy only on a stale base; every other refusal keeps the edits.
TEST_F(StructureTest, OnlyTheRefusedBaseCarriesStaleBase) {
  service_.set_project_structure(kEmail, Json::parse(R"({"version":1,"folders":{},"files":{},"ignorePatterns":[]})"),
                                 4);
  auto stale = api().update_project_structure(sample(), 3);
  ASSERT_THAT(stale, FailsWith<StaleBase>());
  // StaleBase holds the base that was sent, 3, not the service's current version 4. A caller that
  // needs the current one has to fetch the structure again.
  EXPECT_EQ(stale.error().find<StaleBase>()->base_version, 3);

  struct Case {
    const char* name;
    Fault fault;
  };
  // These calls send base version 4, which matches the service, so the planted fault is the sole
  // reason for the failure. None of the three may look like a stale base, or a caller would give
  // up its edits on a mere server error.
  for (const Case& c : {Case{"server_error", Fault::with_status(500, "boom")},
                        Case{"forbidden", Fault::with_status(403, "no")}, Case{"malformed_body", Fault::malformed()}}) {
    SCOPED_TRACE(c.name);
    service_.inject_fault("PUT", "/api/sync/project-structure", c.fault);
    auto failed = api().update_project_structure(sample(), 4);
    ASSERT_FALSE(failed.has_value());
    // find returns a null pointer when the error does not carry that type; the full message is
    // printed to show which error came instead.
    EXPECT_EQ(failed.error().find<StaleBase>(), nullptr) << failed.error().full();
  }
}

// An update has a body, so the resend after a refused token has to repeat it in full. An empty or
// altered second body would lose the edits or store something else.
TEST_F(StructureTest, ResendAfterRefusedTokenCarriesTheSameBody) {
  service_.expire_access_tokens(kEmail);
  ASSERT_THAT(api().update_project_structure(sample(), 0), IsOk());
  auto sent = service_.requests("PUT", "/api/sync/project-structure");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].body, sent[0].body);
}

// One reply for get_project_structure. `data` is put inside the envelope by the test, while
// `error` is the complete message, including the "error decoding response body" part.
struct StructureReplyCase {
  const char* name;
  const char* data;
  const char* error;  // empty: reads
};

class StructureReplyReading : public EndpointTest, public ::testing::WithParamInterface<StructureReplyCase> {};

// For replies that should read, just success is checked, not the decoded values.
TEST_P(StructureReplyReading, FollowsTheRecordRules) {
  reply_with("GET", "/api/sync/project-structure", envelope(GetParam().data));
  auto reply = api().get_project_structure();
  // Wrapping the pointer in std::string compares the text; comparing the two pointers would not.
  if (std::string(GetParam().error).empty()) {
    EXPECT_THAT(reply, IsOk());
  } else {
    EXPECT_THAT(reply, HasFullMessage(GetParam().error));
  }
}

// A macro rather than a constant, because neighbouring string literals are joined at compile time
// and a variable could not take part in that. The text is 57 characters long, and the expected
// columns below depend on it.
#define KELVO_DOC R"({"version":1,"folders":{},"files":{},"ignorePatterns":[]})"

// In NoUpdatedAt the 23 characters of envelope, 13 of `{"structure":`, 57 of the document and 13
// of the rest put the closing brace at column 106. The outer version is an i64, so 2^63 is one too
// large, while the version inside the document is a u32, so -1 is refused there. ArrayForm reads
// because a record may also come as a plain array, with its values in the order structure,
// version, updatedAt.
INSTANTIATE_TEST_SUITE_P(
    Endpoints, StructureReplyReading,
    ::testing::Values(
        StructureReplyCase{"ExtraKeys", R"({"structure":)" KELVO_DOC R"(,"version":2,"updatedAt":5,"owner":"x"})", ""},
        StructureReplyCase{"ArrayForm", R"([)" KELVO_DOC R"(,2,5])", ""},
        StructureReplyCase{"NoUpdatedAt", R"({"structure":)" KELVO_DOC R"(,"version":2})",
                           "error decoding response body: missing field `updatedAt` at line 1 column 106"},
        StructureReplyCase{
            "NullStructure", R"({"structure":null,"version":0,"updatedAt":0})",
            "error decoding response body: invalid type: null, expected struct ProjectStructure at line 1 "
            "column 40"},
        StructureReplyCase{"NoStructure", R"({"version":0,"updatedAt":0})",
                           "error decoding response body: missing field `structure` at line 1 column 50"},
        StructureReplyCase{
            "VersionFraction", R"({"structure":)" KELVO_DOC R"(,"version":3.0,"updatedAt":0})",
            "error decoding response body: invalid type: floating point `3.0`, expected i64 at line 1 column "
            "107"},
        StructureReplyCase{
            "VersionBeyondI64", R"({"structure":)" KELVO_DOC R"(,"version":9223372036854775808,"updatedAt":0})",
            "error decoding response body: invalid value: integer `9223372036854775808`, expected i64 at line 1 "
            "column 123"},
        StructureReplyCase{
            "DocumentVersionNegative",
            R"({"structure":{"version":-1,"folders":{},"files":{},"ignorePatterns":[]},"version":1,"updatedAt":0})",
            "error decoding response body: invalid value: integer `-1`, expected u32 at line 1 column 49"}),
    [](const auto& info) { return std::string(info.param.name); });

#undef KELVO_DOC

class BuildTest : public EndpointTest {};

TEST_F(BuildTest, TriggerSendsTheTreeAndReturnsTheJobId) {
  schema::ProjectContext context;
  // The id is taken from the service because it is assigned there, and the expected body below is
  // built from the same value.
  context.user_id = *service_.user_id(kEmail);
  context.root.path = "/";
  context.root.files = {"index.md", "Über.md"};
  context.root.prompt = "Home";
  schema::Node docs;
  docs.path = "/docs";
  docs.file_count = 120;
  // The map stores a copy, so `docs` has to be filled in before this line; later changes to it
  // would not be sent.
  context.root.children["docs"] = docs;

  auto job = api().trigger_vornel(context);
  ASSERT_THAT(job, IsOk());
  EXPECT_EQ(*job, "job_1");
  RecordedRequest r = only_request("POST", "/api/sync/build");
  EXPECT_EQ(r.body, R"({"user_id":")" + context.user_id +
                        R"(","root":{"path":"/","files":["index.md","Über.md"],"prompt":"Home",)"
                        R"("children":{"docs":{"path":"/docs","files":[],"children":{},"file_count":120}}}})");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // The second line needs the job id from the reply, so it can appear only after a successful
  // call, whereas the first announces the start.
  EXPECT_THAT(logs_.messages(Level::Info, kLogTarget), ElementsAre("Triggering build", "Build job enqueued: job_1"));
}

TEST_F(BuildTest, JobIdNullFailsAndExtraKeysAreSkipped) {
  // The unset members are given as empty braces, which leaves the node with a path and nothing
  // else.
  schema::ProjectContext context{*service_.user_id(kEmail), schema::Node{"/", {}, {}, {}, {}}};
  // A null id is an error and does not turn into an empty string, so a caller never gets a job id
  // it cannot use.
  reply_with("POST", "/api/sync/build", envelope(R"({"job_id":null})"));
  EXPECT_THAT(
      api().trigger_vornel(context),
      HasFullMessage("error decoding response body: invalid type: null, expected a string at line 1 column 37"));
  reply_with("POST", "/api/sync/build", envelope(R"({"queued":true,"job_id":"j9"})"));
  EXPECT_THAT(api().trigger_vornel(context), ::testing::Optional(std::string("j9")));
}

TEST_F(BuildTest, PublishSendsNoBodyEvenOnTheResend) {
  // Publishing has no body to repeat, so this checks the opposite of the structure update: the
  // second attempt must not gain a body or a Content-Type.
  service_.expire_access_tokens(kEmail);
  service_.set_publish_reply(kEmail, Json::parse(R"({"published_at":"2026-01-02T03:04:05Z","files_published":12,)"
                                                 R"("files_deleted":3,"build_id":"b1","built_at":null})"));
  auto reply = api().publish();
  ASSERT_THAT(reply, IsOk());
  // A `built_at` of null reads as an unset optional, the same result as when the key is absent.
  EXPECT_EQ(*reply, (PublishResponse{"2026-01-02T03:04:05Z", 12, 3, "b1", std::nullopt}));
  auto sent = service_.requests("POST", "/api/sync/publish");
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& r : sent) {
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.header("Content-Type").has_value());
  }
}

TEST_F(BuildTest, PublishLogsStartAndCounts) {
  // The reply leaves out build_id and built_at, and publishing still succeeds, so both are
  // optional. The two counts are required because the closing log line prints them.
  service_.set_publish_reply(kEmail, Json::parse(R"({"published_at":"t","files_published":12,"files_deleted":3})"));
  ASSERT_THAT(api().publish(), IsOk());
  EXPECT_THAT(logs_.messages(Level::Info, kLogTarget),
              ElementsAre("Publishing latest build", "Publish completed: 12 files (deleted 3)"));
}

TEST_F(BuildTest, PublishReplyReading) {
  reply_with("POST", "/api/sync/publish", envelope(R"({"published_at":"t","files_published":-1,"files_deleted":0})"));
  // The counts are signed and are passed on without a range check, so -1 is handed to the caller
  // as it came.
  EXPECT_THAT(api().publish(), ::testing::Optional(PublishResponse{"t", -1, 0, std::nullopt, std::nullopt}));
  reply_with("POST", "/api/sync/publish", envelope(R"({"published_at":"t","files_published":1})"));
  EXPECT_THAT(api().publish(),
              HasFullMessage("error decoding response body: missing field `files_deleted` at line 1 column 63"));
}

class ChunkManifestTest : public EndpointTest {};

TEST_F(ChunkManifestTest, ReturnsTheManifest) {
  // The version is 2^32 - 1, the largest that fits a u32. The chunk starts at 10 and ends at 5,
  // which shows that the client returns ranges as they are and does not check their order. Code
  // that cuts text by these numbers must do so itself.
  service_.set_chunk_manifest(
      kEmail, Json::parse(R"({"version":4294967295,"buildId":"b7","builtAt":"2026-01-01",)"
                          R"("chunks":{"h1":{"file":"docs/a.md","start":10,"end":5,"content":"# A","x":1}}})"));
  auto manifest = api().get_chunk_manifest();
  ASSERT_THAT(manifest, IsOk());
  EXPECT_EQ(manifest->version, 4294967295u);
  EXPECT_EQ(manifest->build_id, "b7");
  EXPECT_EQ(manifest->built_at, "2026-01-01");
  EXPECT_EQ(manifest->chunks.at("h1"), (ChunkInfo{"docs/a.md", 10, 5, "# A"}));
  RecordedRequest r = only_request("GET", "/api/sync/chunk-manifest");
  EXPECT_EQ(r.body, "");
  EXPECT_THAT(logs_.messages(Level::Debug, kLogTarget), ElementsAre("Fetching chunk manifest"));
  EXPECT_THAT(logs_.messages(Level::Info, kLogTarget), ElementsAre("Fetched chunk manifest with 1 chunks"));
}

TEST_F(ChunkManifestTest, EmptyChunksAndTheLastOfTwoNamesWins) {
  // A planted reply has to spell out the outer `manifest` key, which set_chunk_manifest above does
  // not ask for.
  reply_with("GET", "/api/sync/chunk-manifest",
             envelope(R"({"manifest":{"version":1,"buildId":"b","builtAt":"t","chunks":{}}})"));
  auto empty = api().get_chunk_manifest();
  ASSERT_THAT(empty, IsOk());
  EXPECT_THAT(empty->chunks, IsEmpty());
  EXPECT_TRUE(logs_.contains(Level::Info, "Fetched chunk manifest with 0 chunks"));

  // Both chunks are named "a". A repeated name is not an error: the later entry replaces the
  // earlier one, so the file is "g" and not "f".
  reply_with(
      "GET", "/api/sync/chunk-manifest",
      envelope(
          R"({"manifest":{"version":1,"buildId":"b","builtAt":"t","chunks":{)"
          R"("a":{"file":"f","start":0,"end":1,"content":"x"},"a":{"file":"g","start":2,"end":3,"content":"y"}}}})"));
  auto twice = api().get_chunk_manifest();
  ASSERT_THAT(twice, IsOk());
  EXPECT_EQ(twice->chunks.at("a").file, "g");
}

TEST_F(ChunkManifestTest, BadRepliesFailWhole) {
  struct Case {
    const char* name;
    const char* data;
    const char* error;
  };
  // VersionTooLarge is one above the accepted maximum used in ReturnsTheManifest.
  // ChunkWithoutContent is reported at column 120, the closing brace of the chunk itself and not
  // of the manifest, so the column points to the incomplete record. One bad chunk fails the whole
  // manifest.
  const Case cases[] = {
      {"NullManifest", R"({"manifest":null})",
       "error decoding response body: invalid type: null, expected struct ChunkManifest at line 1 column 39"},
      {"NoManifest", R"({})", "error decoding response body: missing field `manifest` at line 1 column 25"},
      {"VersionTooLarge", R"({"manifest":{"version":4294967296,"buildId":"b","builtAt":"t","chunks":{}}})",
       "error decoding response body: invalid value: integer `4294967296`, expected u32 at line 1 column 56"},
      {"NegativeStart",
       R"({"manifest":{"version":1,"buildId":"b","builtAt":"t","chunks":{"a":{"file":"f","start":-1,"end":1,"content":"x"}}}})",
       "error decoding response body: invalid value: integer `-1`, expected u64 at line 1 column 112"},
      {"ChunkWithoutContent",
       R"({"manifest":{"version":1,"buildId":"b","builtAt":"t","chunks":{"a":{"file":"f","start":0,"end":1}}}})",
       "error decoding response body: missing field `content` at line 1 column 120"},
      {"ManifestAsText", R"({"manifest":"m"})",
       "error decoding response body: invalid type: string \"m\", expected struct ChunkManifest at line 1 column 38"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reply_with("GET", "/api/sync/chunk-manifest", envelope(c.data));
    EXPECT_THAT(api().get_chunk_manifest(), HasFullMessage(c.error));
  }
  // The "Fetched chunk manifest" line needs the number of chunks, so none of the failed reads may
  // have logged it.
  EXPECT_THAT(logs_.messages(Level::Info, kLogTarget), IsEmpty());
}

}  // namespace
}  // namespace kelvo_client::api::client::testing
