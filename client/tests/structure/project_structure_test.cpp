/*
 * Checks the project structure document: its path keys, its JSON form, its edits and its lookups.
 * Most tests go through JSON text, with read turning text into a document and json_of turning it
 * back, so that one string comparison covers the version, both maps and the pattern list. Reading
 * keeps entries and keys as they stand, while the edit methods put paths into key form and remove
 * entries that no longer say anything. The error table fixes the exact message and column for
 * input that is refused.
 */
#include "structure/project_structure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/testing.h"

namespace kelvo_client::structure {
namespace {

using ::kelvo_client::support::testing::PrintTo;

using ::kelvo_client::support::testing::HasFullMessage;
using ::kelvo_client::support::testing::IsOk;
using ::testing::ElementsAre;

// A document that cannot be written gives an empty text besides the recorded failure, so a
// comparison with expected JSON fails as well.
std::string json_of(const ProjectStructure& doc) {
  auto text = doc.to_json();
  EXPECT_THAT(text, IsOk());
  return text.value_or("");
}

// For text that is meant to be valid. On an error the failure is recorded and the test goes on
// with a default document; tests of refused input call from_json directly.
ProjectStructure read(std::string_view text) {
  auto doc = ProjectStructure::from_json(text);
  EXPECT_THAT(doc, IsOk());
  return doc.value_or(ProjectStructure{});
}

// A slash is added only when the path does not already start with one, so "" becomes "/" and
// "//docs" stays as it is. Letter case, backslashes, dot segments and a trailing slash are kept,
// which makes "/docs" and "/docs/" two different keys.
TEST(NormalizePath, PutsOneSlashInFrontAndChangesNothingElse) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : std::vector<Case>{{"", "/"},
                                         {"/", "/"},
                                         {"docs", "/docs"},
                                         {"/docs", "/docs"},
                                         {"//docs", "//docs"},
                                         {"Docs/A.md", "/Docs/A.md"},
                                         {"a\\b", "/a\\b"},
                                         {"docs/", "/docs/"},
                                         {"./x/../y", "/./x/../y"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_path(c.in), c.out);
  }
}

// The global instructions are optional and their key is left out while unset; the two maps and the
// pattern list are written even when empty.
TEST(ProjectStructureJson, NewDocumentWritesTheFourRequiredKeys) {
  EXPECT_EQ(json_of(ProjectStructure{}), R"({"version":1,"folders":{},"files":{},"ignorePatterns":[]})");
}

TEST(ProjectStructureJson, FullDocumentRoundTrips) {
  // Already in the form the writer uses, with fields in its order and map keys sorted, so that the
  // output can be compared with the input itself.
  const std::string text =
      R"({"version":7,"globalInstructions":"Be \"brief\"\n","folders":{"/":{},"/docs":{"instructions":"Guides"}},)"
      R"("files":{"/a.md":{"instructions":"x","ignore":false},"/b.md":{"ignore":true},"/c.md":{}},)"
      R"("ignorePatterns":["*.draft.md","_page.txt","*.draft.md"]})";
  ProjectStructure doc = read(text);
  EXPECT_EQ(doc.version, 7u);
  EXPECT_EQ(doc.global_instructions, "Be \"brief\"\n");
  EXPECT_EQ(doc.folders.at("/").instructions, std::nullopt);
  EXPECT_EQ(doc.files.at("/a.md").ignore, false);
  // Reading keeps the repeated pattern; only add_ignore_pattern avoids storing a text twice.
  EXPECT_THAT(doc.ignore_patterns, ElementsAre("*.draft.md", "_page.txt", "*.draft.md"));
  // Empty entries and `ignore` false written as read; map entries come out sorted by key.
  EXPECT_EQ(json_of(doc), text);
}

TEST(ProjectStructureJson, ReadingRulesThatSucceed) {
  struct Case {
    const char* name;
    const char* text;
    const char* written;
  };
  // A null for an optional field reads as unset, so its key is missing from the output. A repeated
  // key inside a map replaces the earlier entry, unlike a repeated field name, which is an error.
  // Structures may also come as arrays with their fields in order: ["j",true] is a file entry with
  // instructions "j" and ignore true. The version 4294967295 is the largest that fits in 32 bits.
  for (
      const Case& c : std::vector<Case>{
          {"null_global_instructions",
           R"({"version":1,"globalInstructions":null,"folders":{},"files":{},"ignorePatterns":[]})",
           R"({"version":1,"folders":{},"files":{},"ignorePatterns":[]})"},
          {"keys_in_any_order_and_unknown_keys_dropped",
           R"({"ignorePatterns":["x"],"extra":[1,{"a":null}],"files":{},"folders":{},"version":4294967295})",
           R"({"version":4294967295,"folders":{},"files":{},"ignorePatterns":["x"]})"},
          {"later_map_entry_wins",
           R"({"version":0,"folders":{"/a":{"instructions":"1"},"/a":{"instructions":"2"}},"files":{},"ignorePatterns":[]})",
           R"({"version":0,"folders":{"/a":{"instructions":"2"}},"files":{},"ignorePatterns":[]})"},
          {"null_entry_fields",
           R"({"version":1,"folders":{"/a":{"instructions":null}},"files":{"/b":{"instructions":null,"ignore":null}},"ignorePatterns":[]})",
           R"({"version":1,"folders":{"/a":{}},"files":{"/b":{}},"ignorePatterns":[]})"},
          {"keys_kept_as_read",
           R"({"version":1,"folders":{"docs":{"instructions":"d"}},"files":{},"ignorePatterns":[]})",
           R"({"version":1,"folders":{"docs":{"instructions":"d"}},"files":{},"ignorePatterns":[]})"},
          {"array_form", R"([2,"g",{"/x":["i"]},{"/y":["j",true]},["p"]])",
           R"({"version":2,"globalInstructions":"g","folders":{"/x":{"instructions":"i"}},"files":{"/y":{"instructions":"j","ignore":true}},"ignorePatterns":["p"]})"},
          {"non_ascii_text",
           R"({"version":1,"globalInstructions":"Ἀθῆναι \u00e9","folders":{},"files":{},"ignorePatterns":[]})",
           R"({"version":1,"globalInstructions":"Ἀθῆναι é","folders":{},"files":{},"ignorePatterns":[]})"},
      }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_of(read(c.text)), c.written);
  }
}

struct ReadErrorCase {
  const char* name;
  const char* text;
  const char* error;
};

class ProjectStructureReadErrors : public ::testing::TestWithParam<ReadErrorCase> {};

// Compares the whole message with its line and column, so a change in wording or in how far the
// reader gets before it gives up shows here.
TEST_P(ProjectStructureReadErrors, ExactText) {
  EXPECT_THAT(ProjectStructure::from_json(GetParam().text), HasFullMessage(GetParam().error));
}

// The column tells where reading stopped. A wrong number is reported at its last character: in
// {"version":-1 the minus is character 12 and the 1 is character 13. A repeated field is reported
// at the closing quote of its second name, before its value is read, and a missing one at the
// closing brace. When several fields are missing, the first in field order is named, so version
// comes before files. An array form needs its full length: five elements for the document, one for
// a folder and two for a file.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProjectStructureReadErrors,
    ::testing::Values(
        ReadErrorCase{"missing_files", R"({"version":1,"folders":{},"ignorePatterns":[]})",
                      "missing field `files` at line 1 column 46"},
        ReadErrorCase{"missing_version_named_first", R"({"folders":{},"ignorePatterns":[]})",
                      "missing field `version` at line 1 column 34"},
        ReadErrorCase{"missing_ignore_patterns", R"({"version":1,"folders":{},"files":{}})",
                      "missing field `ignorePatterns` at line 1 column 37"},
        ReadErrorCase{"duplicate_version", R"({"version":1,"version":2,"folders":{},"files":{},"ignorePatterns":[]})",
                      "duplicate field `version` at line 1 column 22"},
        ReadErrorCase{
            "duplicate_global_instructions_even_when_null",
            R"({"globalInstructions":null,"globalInstructions":"x","version":1,"folders":{},"files":{},"ignorePatterns":[]})",
            "duplicate field `globalInstructions` at line 1 column 47"},
        ReadErrorCase{"duplicate_inside_entry",
                      R"({"version":1,"folders":{},"files":{"/a":{"ignore":true,"ignore":false}},"ignorePatterns":[]})",
                      "duplicate field `ignore` at line 1 column 63"},
        ReadErrorCase{"version_negative", R"({"version":-1,"folders":{},"files":{},"ignorePatterns":[]})",
                      "invalid value: integer `-1`, expected u32 at line 1 column 13"},
        ReadErrorCase{"version_too_large", R"({"version":4294967296,"folders":{},"files":{},"ignorePatterns":[]})",
                      "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
        ReadErrorCase{"version_fraction", R"({"version":1.0,"folders":{},"files":{},"ignorePatterns":[]})",
                      "invalid type: floating point `1.0`, expected u32 at line 1 column 14"},
        ReadErrorCase{"version_string", R"({"version":"1","folders":{},"files":{},"ignorePatterns":[]})",
                      "invalid type: string \"1\", expected u32 at line 1 column 14"},
        ReadErrorCase{"version_null", R"({"version":null,"folders":{},"files":{},"ignorePatterns":[]})",
                      "invalid type: null, expected u32 at line 1 column 15"},
        ReadErrorCase{"folders_null", R"({"version":1,"folders":null,"files":{},"ignorePatterns":[]})",
                      "invalid type: null, expected a map at line 1 column 27"},
        ReadErrorCase{"patterns_not_strings", R"({"version":1,"folders":{},"files":{},"ignorePatterns":[1]})",
                      "invalid type: integer `1`, expected a string at line 1 column 56"},
        ReadErrorCase{"ignore_as_string",
                      R"({"version":1,"folders":{},"files":{"/a":{"ignore":"yes"}},"ignorePatterns":[]})",
                      "invalid type: string \"yes\", expected a boolean at line 1 column 55"},
        ReadErrorCase{"folder_entry_as_string", R"({"version":1,"folders":{"/a":"x"},"files":{},"ignorePatterns":[]})",
                      "invalid type: string \"x\", expected struct FolderConfig at line 1 column 32"},
        ReadErrorCase{"file_entry_as_bool", R"({"version":1,"folders":{},"files":{"/a":true},"ignorePatterns":[]})",
                      "invalid type: boolean `true`, expected struct FileConfig at line 1 column 44"},
        ReadErrorCase{"document_null", "null",
                      "invalid type: null, expected struct ProjectStructure at line 1 column 4"},
        ReadErrorCase{"document_number", "42",
                      "invalid type: integer `42`, expected struct ProjectStructure at line 1 column 2"},
        ReadErrorCase{"array_form_too_short", R"([1,null,{},{}])",
                      "invalid length 4, expected struct ProjectStructure with 5 elements at line 1 column 14"},
        ReadErrorCase{"folder_array_form_empty", R"({"version":1,"folders":{"/a":[]},"files":{},"ignorePatterns":[]})",
                      "invalid length 0, expected struct FolderConfig with 1 element at line 1 column 31"},
        ReadErrorCase{"file_array_form_short", R"({"version":1,"folders":{},"files":{"/a":["x"]},"ignorePatterns":[]})",
                      "invalid length 1, expected struct FileConfig with 2 elements at line 1 column 45"},
        ReadErrorCase{"syntax_error", R"({"version":1,)", "EOF while parsing an object at line 1 column 13"},
        ReadErrorCase{"trailing_text", R"({"version":1,"folders":{},"files":{},"ignorePatterns":[]}x)",
                      "trailing characters at line 1 column 58"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProjectStructureJson, NestingBeyondTheLimitFails) {
  // The text before the brackets is 61 characters long, so column 189 is the last of the 128
  // opening brackets. They sit under an unknown key, which shows that the depth limit also holds
  // for values that would be dropped.
  std::string deep = R"({"version":1,"folders":{},"files":{},"ignorePatterns":[],"x":)" + std::string(128, '[') +
                     std::string(128, ']') + "}";
  EXPECT_THAT(ProjectStructure::from_json(deep), HasFullMessage("recursion limit exceeded at line 1 column 189"));
}

TEST(ProjectStructureJson, CloneIsIndependent) {
  ProjectStructure doc;
  doc.version = 3;
  doc.set_folder_instructions("/docs", "d");
  doc.add_ignore_pattern("p");
  ProjectStructure copy = doc.clone();
  // Changes one map entry and the pattern list, the parts that would show through in doc if the
  // clone shared storage with it.
  copy.set_folder_instructions("/docs", "changed");
  copy.add_ignore_pattern("q");
  EXPECT_EQ(doc.get_folder_instructions("/docs"), "d");
  EXPECT_THAT(doc.ignore_patterns, ElementsAre("p"));
  EXPECT_EQ(copy.version, 3u);
}

TEST(ProjectStructureJson, TextThatIsNotUtf8CannotBeWritten) {
  ProjectStructure doc;
  // The byte 0xFF can never occur in UTF-8. The field accepts it without a check, and the error
  // comes only when the document is written.
  doc.global_instructions = "\xff";
  EXPECT_FALSE(doc.to_json().has_value());
}

// One edit (or a few) applied to a starting document; the JSON afterwards tells every field.
struct EditCase {
  const char* name;
  const char* start;  // JSON of the starting document
  // Gets the document by reference and changes it in place; it may make several calls, to show how
  // a second edit acts on the result of the first.
  std::function<void(ProjectStructure&)> edit;
  // The complete document expected afterwards, so a side effect on another field, entry or the
  // version also fails the case.
  const char* after;
};

class ProjectStructureEdits : public ::testing::TestWithParam<EditCase> {};

TEST_P(ProjectStructureEdits, ResultingDocument) {
  // The starting text passes through the reader, which lets a case begin with entries the edit
  // methods would not leave behind, such as one with only ignore false.
  ProjectStructure doc = read(GetParam().start);
  GetParam().edit(doc);
  EXPECT_EQ(json_of(doc), GetParam().after);
}

// Version 5 differs from the 1 of a new document, so an edit that reset or raised the version
// would be noticed. It is also the expected result of edits that leave no entry.
constexpr const char* kEmpty = R"({"version":5,"folders":{},"files":{},"ignorePatterns":[]})";

// Setting an empty text removes instructions, but a text of blanks is stored as given. Taking back
// an ignore clears the flag instead of writing false. After such a removal a file entry stays only
// if it still has instructions or an ignore of true: {"instructions":"i","ignore":false} with its
// instructions set to "" disappears, while the same entry with ignore true stays as
// {"ignore":true}. Removing something that is absent changes nothing and creates no entry.
// Patterns are stored without being checked, so "[a" is accepted here.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProjectStructureEdits,
    ::testing::Values(
        EditCase{"add_pattern_appends", R"({"version":5,"folders":{},"files":{},"ignorePatterns":["a"]})",
                 [](auto& d) { d.add_ignore_pattern(" *.md "); },
                 R"({"version":5,"folders":{},"files":{},"ignorePatterns":["a"," *.md "]})"},
        EditCase{"add_pattern_twice_stored_once", kEmpty,
                 [](auto& d) {
                   // Three calls leave two patterns: the second finds the same text already
                   // stored, while "*.MD" differs in letter case and counts as a new one.
                   d.add_ignore_pattern("*.md");
                   d.add_ignore_pattern("*.md");
                   d.add_ignore_pattern("*.MD");
                 },
                 R"({"version":5,"folders":{},"files":{},"ignorePatterns":["*.md","*.MD"]})"},
        EditCase{"add_malformed_pattern_is_kept", kEmpty, [](auto& d) { d.add_ignore_pattern("[a"); },
                 R"({"version":5,"folders":{},"files":{},"ignorePatterns":["[a"]})"},
        EditCase{"remove_pattern_removes_every_copy",
                 R"({"version":5,"folders":{},"files":{},"ignorePatterns":["a","b","a","c"]})",
                 [](auto& d) { d.remove_ignore_pattern("a"); },
                 R"({"version":5,"folders":{},"files":{},"ignorePatterns":["b","c"]})"},
        EditCase{"remove_absent_pattern", R"({"version":5,"folders":{},"files":{},"ignorePatterns":["a"]})",
                 [](auto& d) { d.remove_ignore_pattern("A"); },
                 R"({"version":5,"folders":{},"files":{},"ignorePatterns":["a"]})"},
        EditCase{"ignore_creates_entry_in_key_form", kEmpty, [](auto& d) { d.set_file_ignored("docs/a.md", true); },
                 R"({"version":5,"folders":{},"files":{"/docs/a.md":{"ignore":true}},"ignorePatterns":[]})"},
        EditCase{"ignore_twice_leaves_one_entry", kEmpty,
                 [](auto& d) {
                   // Both spellings lead to the key "/a.md", so the second call finds the first
                   // entry again instead of adding another.
                   d.set_file_ignored("/a.md", true);
                   d.set_file_ignored("a.md", true);
                 },
                 R"({"version":5,"folders":{},"files":{"/a.md":{"ignore":true}},"ignorePatterns":[]})"},
        EditCase{
            "ignore_keeps_instructions",
            R"({"version":5,"folders":{},"files":{"/a.md":{"instructions":"i"}},"ignorePatterns":[]})",
            [](auto& d) { d.set_file_ignored("a.md", true); },
            R"({"version":5,"folders":{},"files":{"/a.md":{"instructions":"i","ignore":true}},"ignorePatterns":[]})"},
        EditCase{
            "unignore_keeps_entry_with_instructions",
            R"({"version":5,"folders":{},"files":{"/a.md":{"instructions":"i","ignore":true}},"ignorePatterns":[]})",
            [](auto& d) { d.set_file_ignored("/a.md", false); },
            R"({"version":5,"folders":{},"files":{"/a.md":{"instructions":"i"}},"ignorePatterns":[]})"},
        EditCase{"unignore_removes_bare_entry",
                 R"({"version":5,"folders":{},"files":{"/a.md":{"ignore":true}},"ignorePatterns":[]})",
                 [](auto& d) { d.set_file_ignored("a.md", false); }, kEmpty},
        EditCase{"unignore_absent_path_changes_nothing", kEmpty, [](auto& d) { d.set_file_ignored("a.md", false); },
                 kEmpty},
        EditCase{"unignore_read_false_entry_removes_it",
                 R"({"version":5,"folders":{},"files":{"/a.md":{"ignore":false}},"ignorePatterns":[]})",
                 [](auto& d) { d.set_file_ignored("/a.md", false); }, kEmpty},
        EditCase{"file_instructions_set", kEmpty, [](auto& d) { d.set_file_instructions("a.md", "  "); },
                 R"({"version":5,"folders":{},"files":{"/a.md":{"instructions":"  "}},"ignorePatterns":[]})"},
        EditCase{
            "file_instructions_replace_keeps_ignore",
            R"({"version":5,"folders":{},"files":{"/a.md":{"instructions":"old","ignore":true}},"ignorePatterns":[]})",
            [](auto& d) { d.set_file_instructions("/a.md", "new"); },
            R"({"version":5,"folders":{},"files":{"/a.md":{"instructions":"new","ignore":true}},"ignorePatterns":[]})"},
        EditCase{"file_instructions_empty_on_absent_leaves_nothing", kEmpty,
                 [](auto& d) { d.set_file_instructions("a.md", ""); }, kEmpty},
        EditCase{
            "file_instructions_empty_keeps_ignored_entry",
            R"({"version":5,"folders":{},"files":{"/a.md":{"instructions":"i","ignore":true}},"ignorePatterns":[]})",
            [](auto& d) { d.set_file_instructions("a.md", ""); },
            R"({"version":5,"folders":{},"files":{"/a.md":{"ignore":true}},"ignorePatterns":[]})"},
        EditCase{
            "file_instructions_empty_drops_entry_with_ignore_false",
            R"({"version":5,"folders":{},"files":{"/a.md":{"instructions":"i","ignore":false}},"ignorePatterns":[]})",
            [](auto& d) { d.set_file_instructions("a.md", ""); }, kEmpty},
        EditCase{"folder_instructions_in_key_form", kEmpty, [](auto& d) { d.set_folder_instructions("docs", "d"); },
                 R"({"version":5,"folders":{"/docs":{"instructions":"d"}},"files":{},"ignorePatterns":[]})"},
        EditCase{"folder_instructions_root", kEmpty, [](auto& d) { d.set_folder_instructions("", "r"); },
                 R"({"version":5,"folders":{"/":{"instructions":"r"}},"files":{},"ignorePatterns":[]})"},
        EditCase{"folder_instructions_replace",
                 R"({"version":5,"folders":{"/docs":{"instructions":"d"}},"files":{},"ignorePatterns":[]})",
                 [](auto& d) { d.set_folder_instructions("/docs", "e"); },
                 R"({"version":5,"folders":{"/docs":{"instructions":"e"}},"files":{},"ignorePatterns":[]})"},
        EditCase{"folder_instructions_empty_removes",
                 R"({"version":5,"folders":{"/docs":{"instructions":"d"}},"files":{},"ignorePatterns":[]})",
                 [](auto& d) { d.set_folder_instructions("docs", ""); }, kEmpty},
        EditCase{"folder_instructions_empty_on_absent", kEmpty, [](auto& d) { d.set_folder_instructions("docs", ""); },
                 kEmpty},
        EditCase{"folder_trailing_slash_is_another_key",
                 R"({"version":5,"folders":{"/docs":{"instructions":"d"}},"files":{},"ignorePatterns":[]})",
                 [](auto& d) { d.set_folder_instructions("docs/", ""); },
                 R"({"version":5,"folders":{"/docs":{"instructions":"d"}},"files":{},"ignorePatterns":[]})"}),
    [](const auto& info) { return std::string(info.param.name); });

// The slash is added to the path asked for, not to the stored keys. Asking for "raw" therefore
// looks up "/raw" and misses the entry that was read under the key "raw".
TEST(ProjectStructureQuery, FolderInstructionsByExactKeyForm) {
  ProjectStructure doc = read(
      R"({"version":1,"folders":{"/docs":{"instructions":"d"},"/empty":{"instructions":""},"/none":{},"raw":{"instructions":"r"}},)"
      R"("files":{},"ignorePatterns":[]})");
  struct Case {
    const char* path;
    // An unset value means no instructions, whether the entry is absent, as for "/", or present
    // without a text, as for "/none". An empty text that was read from JSON is returned as "" and
    // stays distinct from that.
    std::optional<std::string_view> want;
  };
  for (const Case& c : std::vector<Case>{{"docs", "d"},
                                         {"/docs", "d"},
                                         {"/Docs", std::nullopt},
                                         {"/docs/", std::nullopt},
                                         {"empty", ""},
                                         {"none", std::nullopt},
                                         {"raw", std::nullopt},
                                         {"/raw", std::nullopt},
                                         {"/", std::nullopt}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(doc.get_folder_instructions(c.path), c.want);
  }
}

}  // namespace
}  // namespace kelvo_client::structure
