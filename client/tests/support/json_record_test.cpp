/*
 * Checks reading and writing of JSON records that describe themselves through kJsonName and
 * json_fields(). Two sample types, one nested in a map of the other, go through from_str,
 * to_string and to_pretty_string, and the results are compared field by field or as exact text.
 * Error texts are compared whole, position included, so a change of wording or of column counting
 * shows up here. The remaining tests cover the layer below: parse(), reading from an already
 * parsed node, and the generic Value.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/json.h"
#include "support/testing.h"

namespace kelvo_client::support::json {
namespace {

using ::kelvo_client::support::testing::PrintTo;

using ::kelvo_client::support::testing::HasFullMessage;
using ::kelvo_client::support::testing::IsOk;

struct Inner {
  std::optional<std::string> instructions;
  static constexpr std::string_view kJsonName = "Inner";
  static constexpr auto json_fields() {
    // An unset value leaves the key out, so an empty Inner is written as {}. Sample's note lacks
    // this option and is written as null.
    return std::tuple{optional("instructions", &Inner::instructions).omit_when_none()};
  }
};

struct Sample {
  std::string name;
  std::uint32_t count = 0;
  std::optional<std::string> note;
  bool flag = false;
  std::vector<std::string> tags;
  std::map<std::string, Inner> inner;
  std::int64_t when = 0;

  static constexpr std::string_view kJsonName = "Sample";
  static constexpr auto json_fields() {
    // The order of this tuple is part of the format: it sets the order of written keys, the
    // positions in the array form, and which missing field is reported first. The alias counts for
    // reading only; output and errors say "name". The last three fields may be absent from the end
    // of an array, so four elements are enough.
    return std::tuple{required("name", &Sample::name).with_alias("title"),
                      required("count", &Sample::count),
                      optional("note", &Sample::note),
                      defaulted("flag", &Sample::flag),
                      defaulted("tags", &Sample::tags).may_be_missing_at_end(),
                      defaulted("inner", &Sample::inner).may_be_missing_at_end(),
                      defaulted("when", &Sample::when).may_be_missing_at_end()};
  }
};

TEST(JsonRecordRead, ReadsEveryFieldKind) {
  // An explicit null is fine for an optional field and reads as none. The unknown key holds nested
  // values to show that the whole value is skipped, not just one token.
  auto r = from_str<Sample>(
      R"({"name":"a","count":7,"note":null,"flag":true,"tags":["x","y"],"inner":{"/b":{"instructions":"i"}},)"
      R"("when":-5,"unknown":{"deep":[1,2,{"x":null}]}})");
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->name, "a");
  EXPECT_EQ(r->count, 7u);
  EXPECT_EQ(r->note, std::nullopt);
  EXPECT_TRUE(r->flag);
  EXPECT_EQ(r->tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(r->inner.at("/b").instructions, "i");
  EXPECT_EQ(r->when, -5);
}

TEST(JsonRecordRead, AbsentOptionalAndDefaultedFields) {
  // Uses the alias for the required name, and leaves out all that may be left out of an object.
  auto r = from_str<Sample>(R"({"title":"a","count":1})");
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->name, "a");
  EXPECT_EQ(r->note, std::nullopt);
  EXPECT_FALSE(r->flag);
  EXPECT_TRUE(r->tags.empty());
}

TEST(JsonRecordRead, ArrayFormWithTailMissing) {
  // The four elements fill name, count, note and flag by position; tags, inner and when keep their
  // defaults.
  auto r = from_str<Sample>(R"(["a", 3, "n", true])");
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->name, "a");
  EXPECT_EQ(r->count, 3u);
  EXPECT_EQ(r->note, "n");
  EXPECT_TRUE(r->flag);
}

struct ErrorCase {
  const char* name;
  const char* text;
  const char* error;
};

class JsonRecordErrors : public ::testing::TestWithParam<ErrorCase> {};

// The record type is the same for all rows, so only the text and its error vary.
TEST_P(JsonRecordErrors, ExactText) {
  EXPECT_THAT(from_str<Sample>(GetParam().text), HasFullMessage(GetParam().error));
}

// Columns count from 1 and a wrong value is reported at its last character: in
// {"name":"a","count":"5"} the "5" fills columns 21 to 23, hence 23. A repeated key is reported at
// the end of its second occurrence, a missing field at the closing brace. A whole number that is
// too large, 4294967296 being one above the u32 maximum, is an invalid value; a fraction, an
// exponent or a number beyond 64 bits counts as floating point and so is an invalid type. That is
// why 1e2 appears as 100.0.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonRecordErrors,
    ::testing::Values(
        ErrorCase{"missing_field", R"({"name":"a"})", "missing field `count` at line 1 column 12"},
        ErrorCase{"first_missing_in_declaration_order", R"({})", "missing field `name` at line 1 column 2"},
        ErrorCase{"duplicate", R"({"name":"a","name":"b","count":1})", "duplicate field `name` at line 1 column 18"},
        ErrorCase{"duplicate_alias_names_primary", R"({"name":"a","title":"b","count":1})",
                  "duplicate field `name` at line 1 column 19"},
        ErrorCase{"string_for_integer", R"({"name":"a","count":"5"})",
                  "invalid type: string \"5\", expected u32 at line 1 column 23"},
        ErrorCase{"negative_for_unsigned", R"({"name":"a","count":-1})",
                  "invalid value: integer `-1`, expected u32 at line 1 column 22"},
        ErrorCase{"too_wide", R"({"name":"a","count":4294967296})",
                  "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
        ErrorCase{"fraction", R"({"name":"a","count":1.5})",
                  "invalid type: floating point `1.5`, expected u32 at line 1 column 23"},
        ErrorCase{"exponent", R"({"name":"a","count":1e2})",
                  "invalid type: floating point `100.0`, expected u32 at line 1 column 23"},
        ErrorCase{"beyond_64_bits", R"({"name":"a","count":18446744073709551616})",
                  "invalid type: floating point `18446744073709551616.0`, expected u32 at line 1 column 40"},
        ErrorCase{"null_for_defaulted", R"({"name":"a","count":1,"flag":null})",
                  "invalid type: null, expected a boolean at line 1 column 33"},
        ErrorCase{"bool_for_string", R"({"name":true,"count":1})",
                  "invalid type: boolean `true`, expected a string at line 1 column 12"},
        ErrorCase{"map_for_sequence", R"({"name":"a","count":1,"tags":{}})",
                  "invalid type: map, expected a sequence at line 1 column 31"},
        ErrorCase{"sequence_for_map", R"({"name":"a","count":1,"inner":[]})",
                  "invalid type: sequence, expected a map at line 1 column 32"},
        ErrorCase{"nested_record_type", R"({"name":"a","count":1,"inner":{"x":5}})",
                  "invalid type: integer `5`, expected struct Inner at line 1 column 36"},
        ErrorCase{"top_level_string", R"("x")",
                  "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
        ErrorCase{"top_level_null", "null", "invalid type: null, expected struct Sample at line 1 column 4"},
        ErrorCase{"array_too_short", R"(["a"])",
                  "invalid length 1, expected struct Sample with 7 elements at line 1 column 5"},
        ErrorCase{"position_on_later_line", "{\n  \"name\": \"a\",\n  \"count\": false\n}",
                  "invalid type: boolean `false`, expected u32 at line 3 column 16"},
        ErrorCase{"trailing_text", R"({"name":"a","count":1} x)", "trailing characters at line 1 column 24"},
        ErrorCase{"empty", "", "EOF while parsing a value at line 1 column 0"},
        ErrorCase{"truncated", R"({"name":"a")", "EOF while parsing an object at line 1 column 11"},
        ErrorCase{"not_json", "hello", "expected value at line 1 column 1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonRecordRead, UnknownKeysAreSkippedWhateverTheirValue) {
  EXPECT_THAT(from_str<Sample>(R"({"x":[[[{}]]],"name":"a","y":null,"count":0,"z":1e5})"), IsOk());
}

// A node that is already parsed can be read with no text at hand, so the message ends before the
// "at line" part. The second read hands over the string node of "name" where a record is wanted.
// Only the errors matter here, so both reads share out.
TEST(JsonRecordRead, ValueReadWithoutPositionsNamesNone) {
  auto node = parse(R"({"name":"a","count":"x"})");
  ASSERT_THAT(node, IsOk());
  Sample out;
  EXPECT_THAT(Codec<Sample>::read(Source::without_positions(), *node, out),
              HasFullMessage("invalid type: string \"x\", expected u32"));
  EXPECT_THAT(Codec<Sample>::read(Source::without_positions(), node->members[0].value, out),
              HasFullMessage("invalid type: string \"a\", expected struct Sample"));
}

// 128 open levels are the most allowed. With 129 the error comes at the bracket that goes too
// deep, column 129, before any closing bracket is read.
TEST(JsonRecordRead, NestingLimit) {
  std::string deep_ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_THAT(parse(deep_ok), IsOk());
  std::string too_deep = std::string(129, '[') + std::string(129, ']');
  EXPECT_THAT(parse(too_deep), HasFullMessage("recursion limit exceeded at line 1 column 129"));
}

TEST(JsonRecordRead, NulByteHidesNoTrailingText) {
  // The text is four bytes long. A parser that stopped at the NUL would see a complete {} and
  // accept it, so the length of the string has to decide where the text ends.
  std::string text = std::string("{}") + '\0' + "x";
  EXPECT_FALSE(parse(text).has_value());
}

TEST(JsonWrite, CompactInDeclaredOrder) {
  Sample s;
  s.name = "a\"b\n\x01é";
  s.count = 3;
  // Inserted in reverse on purpose: std::map sorts its keys, so "/a" is written first.
  s.inner["/z"] = Inner{};
  s.inner["/a"] = Inner{"x"};
  auto out = to_string(s);
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ(*out,
            "{\"name\":\"a\\\"b\\n\\u0001é\",\"count\":3,\"note\":null,\"flag\":false,\"tags\":[],"
            "\"inner\":{\"/a\":{\"instructions\":\"x\"},\"/z\":{}},\"when\":0}");
}

// A filled list is spread over lines, one element each, while the empty map stays {} on its own
// line.
TEST(JsonWrite, PrettyFormUsesTwoBlanksAndNoFinalNewline) {
  Sample s;
  s.name = "n";
  s.tags = {"t"};
  auto out = to_pretty_string(s);
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ(
      *out,
      "{\n  \"name\": \"n\",\n  \"count\": 0,\n  \"note\": null,\n  \"flag\": false,\n  \"tags\": [\n    \"t\"\n  ],\n"
      "  \"inner\": {},\n  \"when\": 0\n}");
}

TEST(JsonWrite, RefusesInvalidUtf8) {
  Sample s;
  // The byte 0xFF occurs nowhere in valid UTF-8, so writing must fail instead of producing text
  // that is not JSON.
  s.name = "\xff";
  EXPECT_FALSE(to_string(s).has_value());
}

TEST(JsonWrite, RoundTrip) {
  Sample s;
  s.name = "ΟΔΟΣ";
  // The u32 maximum and, below, the smallest 64-bit integer are the edges of their types.
  // INT64_MIN has no positive counterpart in 64 signed bits, so code that read the digits into a
  // signed number and then negated it would lose it.
  s.count = 4294967295u;
  s.note = "n";
  s.when = INT64_MIN;
  auto text = to_string(s);
  ASSERT_THAT(text, IsOk());
  auto back = from_str<Sample>(*text);
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(back->name, s.name);
  EXPECT_EQ(back->count, s.count);
  EXPECT_EQ(back->note, s.note);
  EXPECT_EQ(back->when, s.when);
}

TEST(JsonValue, PassthroughKeepsOrderAndLastDuplicate) {
  // The second "b" replaces the value but keeps the place of the first, so the result starts with
  // "b":2 and "a" follows.
  auto v = from_str<Value>(R"({"b":1,"a":[true,null,-2,1.5,"s"],"b":2})");
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ(v->dump(), R"({"b":2,"a":[true,null,-2,1.5,"s"]})");
}

}  // namespace
}  // namespace kelvo_client::support::json
