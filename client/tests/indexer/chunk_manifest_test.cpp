// The chunk manifest records and their JSON form.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/chunk_manifest.h"
#include "support/testing.h"

namespace kelvo_client::api::client {
namespace {

using support::testing::HasFullMessage;
using support::testing::IsOk;

// Parses manifest JSON into ChunkManifest and checks that accepted texts survive a trip back
// through to_json, while bad ones fail with an exact message and position. The accepted cases pin
// what is tolerated: unknown keys at both levels, a start beyond its end, and a repeated chunk
// name, where the later entry replaces the earlier.
TEST(ChunkManifestJson, ReadsWhatTheServiceSends) {
  struct Case {
    const char* name;
    std::string text;
    ChunkManifest want;
  };
  const Case cases[] = {
      {"empty_chunks", R"({"version":1,"buildId":"b","builtAt":"t","chunks":{}})", {1, "b", "t", {}}},
      {"largest_version",
       R"({"version":4294967295,"buildId":"b","builtAt":"t","chunks":{}})",
       {4294967295u, "b", "t", {}}},
      {"start_after_end_and_extra_keys",
       R"({"version":1,"buildId":"b","builtAt":"t","extra":1,"chunks":{"c":{"file":"a.md","start":10,"end":5,)"
       R"("content":"x","more":[1]}}})",
       {1, "b", "t", {{"c", ChunkInfo{"a.md", 10, 5, "x"}}}}},
      {"repeated_chunk_name_last_wins",
       R"({"version":1,"buildId":"b","builtAt":"t","chunks":{"c":{"file":"a","start":0,"end":1,"content":"1"},)"
       R"("c":{"file":"b","start":2,"end":3,"content":"2"}}})",
       {1, "b", "t", {{"c", ChunkInfo{"b", 2, 3, "2"}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ChunkManifest::from_json(c.text);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(*r, c.want);
    // The written text is compared by parsing it again, so key order and spacing in the output are
    // free to change.
    auto text = r->to_json();
    ASSERT_THAT(text, IsOk());
    EXPECT_EQ(*ChunkManifest::from_json(*text), c.want);
  }
}

// Columns count from 1 and point at the last character consumed. In version_too_large the digits
// fill columns 12 to 21, so the error names 21. A missing field is noticed only at the chunk's
// closing brace, here column 85.
TEST(ChunkManifestJson, RejectsWrongValues) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"version_too_large", R"({"version":4294967296,"buildId":"b","builtAt":"t","chunks":{}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {"negative_start",
       R"({"version":1,"buildId":"b","builtAt":"t","chunks":{"c":{"file":"a","start":-1,"end":1,"content":""}}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 77"},
      {"chunk_without_content",
       R"({"version":1,"buildId":"b","builtAt":"t","chunks":{"c":{"file":"a","start":0,"end":1}}})",
       "missing field `content` at line 1 column 85"},
      {"null_manifest", "null", "invalid type: null, expected struct ChunkManifest at line 1 column 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(ChunkManifest::from_json(c.text), HasFullMessage(c.want));
  }
}

}  // namespace
}  // namespace kelvo_client::api::client
