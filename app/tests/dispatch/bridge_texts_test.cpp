// The dispatcher's answers around the bodies: name matching, argument decoding in table
// order with the bridge's own texts, and the writing of results and command errors. The
// bodies here are small test commands that answer what they decoded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/records.h"
#include "common/app_harness.h"

namespace app_lib::dispatch {
namespace {

using core::AppState;
using core::CommandError;
using core::CommandResult;
using core::LocalSourceUpdate;
using testing::AppHarness;
using testing::HarnessOptions;

CommandResult<std::string> echo_path(AppState&, std::string path) { return path; }

CommandResult<bool> echo_switch(AppState&, bool show) { return show; }

// Answers "path|content|hash or -".
CommandResult<std::string> echo_write(AppState&, std::string path, const std::string& content,
                                      std::optional<std::string> expected_hash) {
  // Joins the values in parameter order, so a mix-up between keys shows in the answer. An absent
  // hash becomes "-": path "p" and content "c" alone give "p|c|-".
  return fmt::format("{}|{}|{}", path, content, expected_hash.value_or("-"));
}

// Only two of the record's fields are echoed, enough to show that the list and its records were
// decoded: path "a.md" with element id "e1" gives "a.md:e1".
CommandResult<std::vector<std::string>> echo_updates(AppState&, std::vector<LocalSourceUpdate> updates) {
  std::vector<std::string> out;
  for (const auto& u : updates) out.push_back(u.path + ":" + u.element_id);
  return out;
}

// Succeeds without a value, which the cases expect to be answered as the JSON text null.
CommandResult<void> no_args(AppState&) { return {}; }

// An absent optional is a success, not an error, and is expected to read null just like a command
// without a result.
CommandResult<std::optional<std::string>> maybe_nothing(AppState&) { return std::nullopt; }

// Takes no AppState, so its table entry has to go through run_without_state; argument decoding is
// expected to behave the same on that path.
CommandResult<std::string> stateless_echo(std::string path) { return path; }

// Returns an error as an ordinary result, unlike the throwing body below. Its answer is the
// display text alone, without the "Internal error: " prefix.
CommandResult<void> refuse(AppState&) { return CommandError::no_folder_selected(); }

// Leaves user_id empty on purpose: the expected JSON keeps the key with the value null and does
// not drop it.
CommandResult<core::AuthResponse> record_result(AppState&) {
  return core::AuthResponse{.email = "a@b.test", .user_id = std::nullopt};
}

// The body itself succeeds. The byte 0xFF can't occur in UTF-8, so the failure only arises when
// the result is written as JSON.
CommandResult<std::string> not_utf8(AppState&) { return std::string("\xff"); }

// The exception leaves the body, so the answer "Internal error: boom" has to be made by the code
// that calls it.
CommandResult<void> throws(AppState&) { throw std::runtime_error("boom"); }

// Keys are matched to the body's parameters by position, after the AppState, and are also the
// names used in error texts. "path" and "content" are both strings, so swapping them would still
// compile and only change the answers. The array has static storage because HarnessOptions holds
// just a span over it.
const CommandEntry kTestTable[] = {
    {"echo_path", [](Call& c) { return c.run(&echo_path, "path"); }},
    {"echo_switch", [](Call& c) { return c.run(&echo_switch, "show"); }},
    {"echo_write", [](Call& c) { return c.run(&echo_write, "path", "content", "expectedHash"); }},
    {"echo_updates", [](Call& c) { return c.run(&echo_updates, "updates"); }},
    {"no_args", [](Call& c) { return c.run(&no_args); }},
    {"maybe_nothing", [](Call& c) { return c.run(&maybe_nothing); }},
    {"stateless_echo", [](Call& c) { return c.run_without_state(&stateless_echo, "path"); }},
    {"refuse", [](Call& c) { return c.run(&refuse); }},
    {"record_result", [](Call& c) { return c.run(&record_result); }},
    {"not_utf8", [](Call& c) { return c.run(&not_utf8); }},
    {"throws", [](Call& c) { return c.run(&throws); }},
};

// `args` is the raw text handed to the dispatcher, so a case can also pass an empty string or
// broken JSON. `want` is compared whole, both the ok flag and the exact text.
struct BridgeCase {
  const char* name;
  const char* command;
  const char* args;
  Answer want;
};

// Shows the case name in test output; without it GoogleTest would fall back to dumping the
// struct's bytes.
void PrintTo(const BridgeCase& c, std::ostream* os) { *os << c.name; }

// Builds the text for an argument that was refused. For key "show", command "echo_switch" and
// description "D" it gives: invalid args `show` for command `echo_switch`: D.
std::string invalid(const char* key, const char* command, const std::string& description) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, description);
}
// The command and key appear twice, once in the outer text and once in the description, where they
// stand without backquotes and in the opposite order.
std::string missing(const char* key, const char* command) {
  return invalid(key, command, fmt::format("command {} missing required key {}", command, key));
}

// One harness serves a whole instantiation, since the test bodies ignore the AppState and no case
// depends on what an earlier one left behind. GoogleTest treats each instantiation below as its
// own suite, so set-up and tear-down run for each in turn and two harnesses never exist at once.
class BridgeTexts : public ::testing::TestWithParam<BridgeCase> {
 protected:
  static void SetUpTestSuite() { app_ = new AppHarness(HarnessOptions{.table = kTestTable}); }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }
  static AppHarness* app_;
};
AppHarness* BridgeTexts::app_ = nullptr;

TEST_P(BridgeTexts, Answer) {
  const BridgeCase& c = GetParam();
  EXPECT_EQ(app_->invoke(c.command, c.args), c.want);
}

// Names must match exactly, including case and trailing blanks, and the unknown name is repeated
// unchanged; an empty one therefore leaves two blanks in "Command  not found". Names in the test
// table run from 6 to 14 characters: "echo" (4) and the 24-character name fall outside that range,
// while "echo_paths" (10) falls inside it and still has to be refused.
INSTANTIATE_TEST_SUITE_P(
    Names, BridgeTexts,
    ::testing::Values(
        BridgeCase{"empty", "", "{}", Answer::failure("Command  not found")},
        BridgeCase{"four_chars", "echo", "{}", Answer::failure("Command echo not found")},
        BridgeCase{"twenty_four_chars", "echo_path_echo_path_echo", "{}",
                   Answer::failure("Command echo_path_echo_path_echo not found")},
        BridgeCase{"in_range_unknown", "echo_paths", "{}", Answer::failure("Command echo_paths not found")},
        BridgeCase{"capital_letter", "Echo_path", R"({"path":"a"})", Answer::failure("Command Echo_path not found")},
        BridgeCase{"trailing_blank", "echo_path ", R"({"path":"a"})", Answer::failure("Command echo_path  not found")},
        BridgeCase{"prefix", "echo_pat", R"({"path":"a"})", Answer::failure("Command echo_pat not found")},
        BridgeCase{"known", "echo_path", R"({"path":"a"})", Answer::success(R"("a")")}),
    [](const auto& info) { return std::string(info.param.name); });

// Decoding stops at the first key that fails in table order: {"content":5} for echo_write reports
// the missing "path", not the wrong type of "content". Null is a type error for a required string
// but counts as absent for an optional one. Valid JSON that is not an object acts as if it had no
// keys, so [1] is fine for no_args while ["a"] leaves echo_path without its path. Text that can't
// be parsed gets a message naming the command but no key.
INSTANTIATE_TEST_SUITE_P(
    Arguments, BridgeTexts,
    ::testing::Values(
        BridgeCase{"missing_key", "echo_path", "{}", Answer::failure(missing("path", "echo_path"))},
        BridgeCase{"null_for_required_text", "echo_path", R"({"path":null})",
                   Answer::failure(invalid("path", "echo_path", "invalid type: null, expected a string"))},
        BridgeCase{"number_for_text", "echo_path", R"({"path":5})",
                   Answer::failure(invalid("path", "echo_path", "invalid type: integer `5`, expected a string"))},
        BridgeCase{"object_for_text", "echo_path", R"({"path":{"a":1}})",
                   Answer::failure(invalid("path", "echo_path", "invalid type: map, expected a string"))},
        BridgeCase{
            "string_for_boolean", "echo_switch", R"({"show":"yes"})",
            Answer::failure(invalid("show", "echo_switch", R"(invalid type: string "yes", expected a boolean)"))},
        BridgeCase{"number_for_boolean", "echo_switch", R"({"show":1})",
                   Answer::failure(invalid("show", "echo_switch", "invalid type: integer `1`, expected a boolean"))},
        BridgeCase{"boolean", "echo_switch", R"({"show":false})", Answer::success("false")},
        BridgeCase{"extra_keys_ignored", "echo_path", R"({"other":[1,2],"path":"a","show":"x"})",
                   Answer::success(R"("a")")},
        BridgeCase{"key_given_twice_last_wins", "echo_path", R"({"path":"a","path":"b"})", Answer::success(R"("b")")},
        BridgeCase{"array_argument", "echo_path", R"(["a"])", Answer::failure(missing("path", "echo_path"))},
        BridgeCase{"string_argument", "echo_path", R"("a")", Answer::failure(missing("path", "echo_path"))},
        BridgeCase{"null_argument", "echo_path", "null", Answer::failure(missing("path", "echo_path"))},
        BridgeCase{"non_object_without_keys", "no_args", "[1]", Answer::success("null")},
        BridgeCase{"empty_argument_text", "no_args", "", Answer::success("null")},
        BridgeCase{"argument_text_not_json", "echo_path", "{",
                   Answer::failure("invalid args for command `echo_path`: EOF while parsing an object at line 1 "
                                   "column 1")},
        BridgeCase{"first_failing_key_in_table_order", "echo_write", R"({"content":5})",
                   Answer::failure(missing("path", "echo_write"))},
        BridgeCase{"second_key_wrong_type", "echo_write", R"({"path":"p","content":5})",
                   Answer::failure(invalid("content", "echo_write", "invalid type: integer `5`, expected a string"))},
        BridgeCase{"optional_absent", "echo_write", R"({"path":"p","content":"c"})", Answer::success(R"("p|c|-")")},
        BridgeCase{"optional_null", "echo_write", R"({"path":"p","content":"c","expectedHash":null})",
                   Answer::success(R"("p|c|-")")},
        BridgeCase{"optional_given", "echo_write", R"({"path":"p","content":"c","expectedHash":"h"})",
                   Answer::success(R"("p|c|h")")},
        BridgeCase{
            "optional_wrong_type", "echo_write", R"({"path":"p","content":"c","expectedHash":true})",
            Answer::failure(invalid("expectedHash", "echo_write", "invalid type: boolean `true`, expected a string"))},
        BridgeCase{"list_of_records", "echo_updates",
                   R"({"updates":[{"path":"a.md","elementId":"e1","newContent":"n","originalContent":"o"}]})",
                   Answer::success(R"(["a.md:e1"])")},
        BridgeCase{"list_given_as_object", "echo_updates", R"({"updates":{}})",
                   Answer::failure(invalid("updates", "echo_updates", "invalid type: map, expected a sequence"))},
        BridgeCase{"record_missing_field", "echo_updates",
                   R"({"updates":[{"path":"a.md","newContent":"n","originalContent":"o"}]})",
                   Answer::failure(invalid("updates", "echo_updates", "missing field `elementId`"))},
        BridgeCase{"stateless_command", "stateless_echo", R"({"path":"x"})", Answer::success(R"("x")")},
        BridgeCase{"stateless_missing_key", "stateless_echo", "{}",
                   Answer::failure(missing("path", "stateless_echo"))}),
    [](const auto& info) { return std::string(info.param.name); });

// A successful answer is JSON text, while a failure is plain text without quotes. The writing
// error includes the JSON library's own message, so the expected text depends on that library's
// wording.
INSTANTIATE_TEST_SUITE_P(
    Results, BridgeTexts,
    ::testing::Values(
        BridgeCase{"void_is_null", "no_args", "{}", Answer::success("null")},
        BridgeCase{"absent_optional_is_null", "maybe_nothing", "{}", Answer::success("null")},
        BridgeCase{"record", "record_result", "{}", Answer::success(R"({"email":"a@b.test","user_id":null})")},
        BridgeCase{"command_error_display_text", "refuse", "{}", Answer::failure("No folder selected")},
        BridgeCase{"result_that_cannot_be_written", "not_utf8", "{}",
                   Answer::failure("Internal error: Failed to write result: invalid UTF-8 in JSON text: "
                                   "[json.exception.type_error.316] invalid UTF-8 byte at index 0: 0xFF")},
        BridgeCase{"body_that_throws", "throws", "{}", Answer::failure("Internal error: boom")}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace app_lib::dispatch
