/*
 * Pins down the texts that command errors show and the ways they come about. Each kind of error
 * has one display text, and its JSON form is that same text as a plain string, not an object.
 * Library errors enter through mapping helpers, which keep the outermost message and may put a
 * label before it, while successful values pass through. The two macros then carry a command error
 * out of a function at the first failure. The tests follow that path from the finished error to
 * the mapping to the early return.
 */
#include "core/command_error.h"

#include <gtest/gtest.h>

#include <string>

#include "support/json.h"

namespace app_lib::core {
namespace {

namespace support = kelvo_client::support;

// One row per kind of error; kinds that take a detail show it behind a fixed prefix and a colon.
struct ErrorCase {
  const char* name;
  CommandError error;
  const char* display;
};

// gtest finds this by the type's namespace and prints the case name in failures instead of the raw
// bytes of the struct.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class CommandErrorText : public ::testing::TestWithParam<ErrorCase> {};

// The expected JSON is made by dumping the display text as a string, so quotes and line breaks
// need no hand-written escapes in the table.
TEST_P(CommandErrorText, DisplayAndJson) {
  const ErrorCase& c = GetParam();
  EXPECT_EQ(c.error.display(), c.display);
  auto json = support::json::to_string(c.error);
  // An ASSERT, since the result is dereferenced right after it.
  ASSERT_TRUE(json.has_value()) << json.error().full();
  EXPECT_EQ(*json, support::json::Value(std::string(c.display)).dump());
}

// The row names become part of the test names, so they must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    AllCases, CommandErrorText,
    ::testing::Values(ErrorCase{"not_authenticated", CommandError::not_authenticated(), "Not authenticated"},
                      ErrorCase{"invalid_credentials", CommandError::invalid_credentials(), "Invalid credentials"},
                      ErrorCase{"email_already_exists", CommandError::email_already_exists(), "Email already exists"},
                      ErrorCase{"weak_password", CommandError::weak_password("too short"), "Weak password: too short"},
                      ErrorCase{"network", CommandError::network("refused"), "Network error: refused"},
                      ErrorCase{"server", CommandError::server("API error: x"), "Server error: API error: x"},
                      ErrorCase{"internal", CommandError::internal("abc"), "Internal error: abc"},
                      ErrorCase{"no_folder_selected", CommandError::no_folder_selected(), "No folder selected"},
                      ErrorCase{"session_expired", CommandError::session_expired(), "Session expired"},
                      ErrorCase{"sync_failed", CommandError::sync_failed("index locked"), "Sync failed: index locked"},
                      ErrorCase{"text_with_quotes", CommandError::internal("say \"hi\"\n"),
                                "Internal error: say \"hi\"\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Compares with literal JSON, independent of the dump used above. A failed conversion turns into
// an empty string and shows up as a mismatch.
TEST(CommandErrorText, JsonFormIsAStringOfTheDisplayText) {
  EXPECT_EQ(support::json::to_string(CommandError::internal("abc")).value_or(""), R"("Internal error: abc")");
  EXPECT_EQ(support::json::to_string(CommandError::not_authenticated()).value_or(""), R"("Not authenticated")");
}

// A failure three frames deep: "Failed to open database at \"/x\": unable to open: disk I/O error".
support::Error chained() {
  // Each context() call wraps the error in a further message, so the last one added is the
  // outermost.
  return support::Error("disk I/O error").context("unable to open").context("Failed to open database at \"/x\"");
}

// "unable to open" and "disk I/O error" must not reach the user. internal_error() puts the given
// label in front, server_error() adds none, and structure_save_result() brings its own label.
TEST(CommandErrorMapping, CarriesTheOutermostMessageOnly) {
  EXPECT_EQ(internal_error("Failed to open indexer", chained()),
            CommandError::internal("Failed to open indexer: Failed to open database at \"/x\""));
  EXPECT_EQ(server_error(chained()), CommandError::server("Failed to open database at \"/x\""));
  EXPECT_EQ(structure_save_result(support::Result<int>(chained())).error().display(),
            "Internal error: Failed to save structure: Failed to open database at \"/x\"");
}

// The label given to or_internal() is used for failures only, so a value comes back without a
// trace of it. A default Status counts as success.
TEST(CommandErrorMapping, ValuesPassUnchanged) {
  EXPECT_EQ(or_internal(support::Result<int>(7), "unused").value(), 7);
  EXPECT_EQ(or_server(support::Result<std::string>(std::string("x"))).value(), "x");
  EXPECT_TRUE(structure_save_result(support::Status()).has_value());
}

// The gate is tested before the input, so its error would win if both failed. Either macro returns
// from this function, and the doubling is reached only with a good value.
CommandResult<int> doubled(CommandResult<int> input, CommandResult<void> gate) {
  KELVO_COMMAND_TRY(gate);
  KELVO_COMMAND_TRY_ASSIGN(int value, std::move(input));
  return value * 2;
}

// 21 passes both macros and gives 42; the other two calls fail at one macro each and return that
// very error.
TEST(CommandErrorMacros, ReturnTheFirstFailure) {
  EXPECT_EQ(doubled(21, {}).value(), 42);
  EXPECT_EQ(doubled(21, CommandError::not_authenticated()).error(), CommandError::not_authenticated());
  EXPECT_EQ(doubled(CommandError::no_folder_selected(), {}).error(), CommandError::no_folder_selected());
}

}  // namespace
}  // namespace app_lib::core
