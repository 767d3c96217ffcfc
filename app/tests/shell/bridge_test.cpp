/*
 * Pins the exact text exchanged between the page and the native side. A message goes through
 * parse_call, which yields a command name and the arguments as raw JSON; answers come back through
 * ok_reply or error_reply, and event_script builds the script that raises an event in the page.
 * picked_paths_reply and home_dir_reply turn file system paths into JSON values, with an error for
 * a path that JSON text cannot carry. Most checks compare whole strings, so a change in spacing,
 * key order or escaping shows up here.
 */
#include "shell/bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/app_context.h"
#include "support/testing.h"

namespace app_lib::shell {
namespace {

using kelvo_client::support::testing::HasMessage;
using kelvo_client::support::testing::IsOk;

// `args` is the expected slice of `text` itself, blanks and number spelling included, not an
// equivalent JSON value.
struct CallCase {
  std::string name;
  std::string text;
  std::string cmd;
  std::string args;
};

class ParseCallTest : public ::testing::TestWithParam<CallCase> {};

TEST_P(ParseCallTest, PassesTheArgumentsOnAsWritten) {
  const CallCase& c = GetParam();
  auto call = parse_call(c.text);
  // Has to be an ASSERT: the lines below dereference the result, which holds no call after a
  // failed parse.
  ASSERT_THAT(call, IsOk());
  EXPECT_EQ(call->cmd, c.cmd);
  // Compared as text on purpose. If the arguments were parsed and written out again, `1.50` could
  // turn into `1.5` and `b` could move behind `a`, and the second case would fail.
  EXPECT_EQ(call->args_json, c.args);
}

// Absent `args` become `{}`, so a command receives an object either way. In the last case the
// string holds an escaped quote followed by `}`; a scan that stopped at the first brace would cut
// the slice to `{"k":"a\"}`.
INSTANTIATE_TEST_SUITE_P(
    Messages, ParseCallTest,
    ::testing::Values(
        CallCase{"compact", R"({"cmd":"login","args":{"email":"a@b.c","password":"x"}})", "login",
                 R"({"email":"a@b.c","password":"x"})"},
        CallCase{"key_order_and_blanks_kept", "{ \"cmd\" : \"x_cmd\" ,\n \"args\" :\n { \"b\": 1.50, \"a\": [1, 2] } }",
                 "x_cmd", R"({ "b": 1.50, "a": [1, 2] })"},
        CallCase{"args_first", R"({"args":{},"cmd":"app.name"})", "app.name", "{}"},
        CallCase{"args_absent", R"({"cmd":"app.version"})", "app.version", "{}"},
        CallCase{"escapes_in_args", R"({"cmd":"c_cmd","args":{"k":"a\"}b"}})", "c_cmd", R"({"k":"a\"}b"})"}),
    [](const auto& info) { return info.param.name; });

struct BadCallCase {
  std::string name;
  std::string text;
  std::string error;
};

class BadCallTest : public ::testing::TestWithParam<BadCallCase> {};

TEST_P(BadCallTest, IsRefusedWithTheReason) { EXPECT_THAT(parse_call(GetParam().text), HasMessage(GetParam().error)); }

// A missing `cmd` and a `cmd` of the wrong type have different messages, while a missing `args` is
// no error at all; only an `args` that is present and not an object is refused.
INSTANTIATE_TEST_SUITE_P(
    Messages, BadCallTest,
    ::testing::Values(BadCallCase{"not_an_object", "[1]", "Invalid bridge message: not an object"},
                      BadCallCase{"no_cmd", R"({"args":{}})", "Invalid bridge message: missing `cmd`"},
                      BadCallCase{"cmd_not_text", R"({"cmd":5})", "Invalid bridge message: `cmd` is not a string"},
                      BadCallCase{"args_not_object", R"({"cmd":"x","args":[1]})",
                                  "Invalid bridge message: `args` is not an object"}),
    [](const auto& info) { return info.param.name; });

TEST(BridgeReplyTest, WireForms) {
  // The value is inserted as JSON that the caller has already encoded, which is why "null" comes
  // out as the bare literal and not as a quoted word.
  EXPECT_EQ(ok_reply(R"({"a":1})"), R"({"ok":true,"value":{"a":1}})");
  EXPECT_EQ(ok_reply("null"), R"({"ok":true,"value":null})");
  // The expected text is a raw string, so its `\n` is a backslash and an n: the newline has to
  // leave escaped.
  EXPECT_EQ(error_reply("Weak password: \"too short\"\n"), R"({"ok":false,"error":"Weak password: \"too short\"\n"})");
  // The byte FF cannot occur in UTF-8 and is replaced by U+FFFD, the bytes EF BF BD, so that the
  // error still arrives as valid JSON. Paths are treated differently: there a bad byte is refused.
  EXPECT_EQ(error_reply("bad \xff byte"), "{\"ok\":false,\"error\":\"bad \xEF\xBF\xBD byte\"}");
}

TEST(BridgeEventTest, ScriptDispatchesTheDomEvent) {
  // The event name is encoded as a string here, but the payload goes in unquoted and must already
  // be valid JSON.
  EXPECT_EQ(
      event_script("tray-sync-now", "null"),
      R"(window.dispatchEvent(new CustomEvent("kelvo-event", {detail: {event: "tray-sync-now", payload: null}}));)");
  EXPECT_EQ(
      event_script("updater://progress", R"({"downloaded":5,"total":10})"),
      R"(window.dispatchEvent(new CustomEvent("kelvo-event", {detail: {event: "updater://progress", payload: {"downloaded":5,"total":10}}}));)");
  // A name cannot break out of its string.
  EXPECT_EQ(
      event_script("x\"});alert(1)//", "null"),
      R"(window.dispatchEvent(new CustomEvent("kelvo-event", {detail: {event: "x\"});alert(1)//", payload: null}}));)");
}

struct PickedCase {
  std::string name;
  std::vector<std::string> paths;
  bool multiple;
  std::string reply;
};

class PickedPathsTest : public ::testing::TestWithParam<PickedCase> {};

TEST_P(PickedPathsTest, AnswersThePathsAsChosen) {
  const PickedCase& c = GetParam();
  auto reply = picked_paths_reply(c.paths, c.multiple);
  ASSERT_THAT(reply, IsOk());
  EXPECT_EQ(*reply, c.reply);
}

// The shape of the answer follows `multiple`, not the number of paths: one path gives a bare
// string when it is false and a one-element array when it is true. An empty choice in single mode
// gives null. Valid UTF-8 such as C3 A9 passes through unescaped.
INSTANTIATE_TEST_SUITE_P(
    Picker, PickedPathsTest,
    ::testing::Values(PickedCase{"one", {"/srv/my site"}, false, R"("/srv/my site")"},
                      PickedCase{"none", {}, false, "null"},
                      PickedCase{"non_ascii_kept", {"/srv/caf\xC3\xA9 \"x\""}, false, "\"/srv/caf\xC3\xA9 \\\"x\\\"\""},
                      PickedCase{"several", {"/a", "/b"}, true, R"(["/a","/b"])"},
                      PickedCase{"one_of_several", {"/a"}, true, R"(["/a"])"}),
    [](const auto& info) { return info.param.name; });

// E9 opens a three-byte UTF-8 sequence that nothing here completes. A replacement character would
// name a different folder, so the path is refused, and the message spells the byte as the four
// characters `\xE9`. In the second call the good path "/ok" does not rescue the list: one bad path
// refuses all of it.
TEST(PickedPathsTest, APathThatIsNotUtf8IsRefusedWithTheReason) {
  const std::string want =
      "The folder path \"/srv/caf\\xE9\" is not valid UTF-8; rename the folder and choose it again";
  EXPECT_THAT(picked_paths_reply(std::vector<std::string>{"/srv/caf\xE9"}, false), HasMessage(want));
  EXPECT_THAT(picked_paths_reply(std::vector<std::string>{"/ok", "/srv/caf\xE9"}, true), HasMessage(want));
}

TEST(HomeDirTest, AnswersTheFolderAsAStringOrRefusesOneThatIsNotUtf8) {
  auto home = home_dir_reply("/home/ad\xC3\xA9 \"x\"");
  ASSERT_THAT(home, IsOk());
  EXPECT_EQ(*home, "\"/home/ad\xC3\xA9 \\\"x\\\"\"");
  EXPECT_THAT(home_dir_reply("/home/ad\xE9"), HasMessage("The home folder path \"/home/ad\\xE9\" is not valid UTF-8"));
}

}  // namespace
}  // namespace app_lib::shell
