/*
 * Checks how a directive text becomes a filter, what a capture records while it exists, and how
 * unusual characters in a logged value are escaped. The filter tests hand the directive text
 * straight to Filter and ask about one level and target, so they log nothing. The other tests must
 * create a CaptureLogs before they log, since they read the result back from that object. Both
 * tables of cases feed a single parameterized test each and use the case name as the test name.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log.h"
#include "support/testing.h"

namespace kelvo_client::support::log {
namespace {

using ::kelvo_client::support::testing::PrintTo;

// One question to a filter: with the directives in variable, does a line of this level and target
// get through? The name becomes part of the test name, so it holds only letters, digits and
// underscores and must be unique in the table.
struct FilterCase {
  const char* name;
  const char* variable;
  Level level;
  const char* target;
  bool passes;
};

class LogFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(LogFilter, DecidesWhatPasses) {
  const FilterCase& c = GetParam();
  EXPECT_EQ(Filter::from_directives(c.variable).enabled(c.level, c.target), c.passes);
}

// A directive covers its target and the modules below it, and the longest match decides: with
// kelvo_client=debug,kelvo_client::api=warn an Info line from kelvo_client::api::client is dropped
// although the shorter target would let it through. A match has to end at a module boundary, so
// kelvo=debug does nothing for kelvo_client. A bare level has no effect and Info stays the
// default: "debug" still drops Debug, and "off" still passes Info. For one target given twice, the
// later directive counts.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogFilter,
    ::testing::Values(
        FilterCase{"unset_info_passes", "", Level::Info, "kelvo_client::config", true},
        FilterCase{"unset_warn_passes", "", Level::Warn, "app_lib", true},
        FilterCase{"unset_debug_dropped", "", Level::Debug, "kelvo_client::syncer", false},
        FilterCase{"bare_debug_replaced_by_info", "debug", Level::Debug, "kelvo_client", false},
        FilterCase{"bare_error_replaced_by_info", "error", Level::Info, "app_lib", true},
        FilterCase{"bare_off_replaced_by_info", "off", Level::Info, "app_lib", true},
        FilterCase{"target_debug", "kelvo_client=debug", Level::Debug, "kelvo_client::syncer", true},
        FilterCase{"target_exact", "kelvo_client=debug", Level::Debug, "kelvo_client", true},
        FilterCase{"other_module_stays_info", "kelvo_client=debug", Level::Debug, "app_lib", false},
        FilterCase{"prefix_only_at_module_boundary", "kelvo=debug", Level::Debug, "kelvo_client", false},
        FilterCase{"longest_prefix_wins_quieter", "kelvo_client=debug,kelvo_client::api=warn", Level::Info,
                   "kelvo_client::api::client", false},
        FilterCase{"longest_prefix_wins_louder", "kelvo_client=warn,kelvo_client::syncer=debug", Level::Debug,
                   "kelvo_client::syncer", true},
        FilterCase{"target_quieter_than_info", "app_lib=error", Level::Warn, "app_lib", false},
        FilterCase{"target_off", "app_lib=off", Level::Error, "app_lib", false},
        FilterCase{"bare_target_means_everything", "kelvo_client", Level::Trace, "kelvo_client::x", true},
        FilterCase{"bad_directive_skipped", "kelvo_client=loud,app_lib=debug", Level::Debug, "app_lib", true},
        FilterCase{"bad_directive_leaves_default", "kelvo_client=loud", Level::Debug, "kelvo_client", false},
        FilterCase{"white_space_and_case", " kelvo_client = DEBUG , ", Level::Debug, "kelvo_client", true},
        FilterCase{"later_directive_wins", "app_lib=debug,app_lib=warn", Level::Info, "app_lib", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LogFilterDirectives, ReportsEachRejectedDirective) {
  // Filled in the order of the directives. The accepted b=debug must not show up, while an unknown
  // level, an empty target and a target with a space inside are each reported as written.
  std::vector<std::string> rejected;
  (void)Filter::from_directives("a=loud,b=debug,=info,c d=info", &rejected);
  EXPECT_THAT(rejected, ::testing::ElementsAre("a=loud", "=info", "c d=info"));
}

TEST(CaptureLogsTest, RecordsEveryLevelWithTarget) {
  CaptureLogs capture;
  // The default filter would drop a Debug line, but the capture has to hold it.
  debug("kelvo_client::x", "routine {}", 1);
  warn("kelvo_client::y", "trouble {:?}", "q");
  EXPECT_THAT(capture.lines(), ::testing::ElementsAre(Line{Level::Debug, "kelvo_client::x", "routine 1"},
                                                      Line{Level::Warn, "kelvo_client::y", "trouble \"q\""}));
  EXPECT_TRUE(capture.contains(Level::Warn, "trouble \"q\""));
  // The text was logged at Debug, so a search at Info must not find it: level and text have to
  // match together.
  EXPECT_FALSE(capture.contains(Level::Info, "routine 1"));
}

// Captures can be nested, and one line reaches both. The end of the inner scope must detach only
// the inner capture; the outer one still has to get the next line.
TEST(CaptureLogsTest, StopsRecordingWhenGone) {
  CaptureLogs outer;
  {
    CaptureLogs inner;
    info("t", "both");
    EXPECT_EQ(inner.lines().size(), 1u);
  }
  info("t", "outer only");
  EXPECT_THAT(outer.messages(Level::Info), ::testing::ElementsAre("both", "outer only"));
}

// The input is a std::string because one case holds a NUL in the middle, where a C string would
// end. The expected text can be a C string, since there the NUL is written out as a backslash and
// a zero.
struct ValueCase {
  const char* name;
  std::string value;  // what a page, the service or a folder names
  const char* want;   // the message as logged
};

class LoggedValue : public ::testing::TestWithParam<ValueCase> {};

// A value is logged on one line as it is, its control characters escaped.
TEST_P(LoggedValue, KeepsToOneLine) {
  CaptureLogs capture;
  // The value goes in through the plain {} placeholder, so the escaping is checked without the
  // quotes that {:?} adds.
  info("kelvo_client::x", "Reading local source file: {}", GetParam().value);
  EXPECT_THAT(capture.messages(Level::Info), ::testing::ElementsAre(GetParam().want));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoggedValue,
    ::testing::Values(
        ValueCase{"plain", "docs/a.md", "Reading local source file: docs/a.md"},
        ValueCase{"forged_line", "a.md\n2026-12-17T19:00:00.000000Z  INFO app_lib::commands: Logged out successfully",
                  "Reading local source file: a.md\\n2026-12-17T19:00:00.000000Z  INFO app_lib::commands: Logged out "
                  "successfully"},
        ValueCase{"carriage_return_and_tab", "a\rb\tc", "Reading local source file: a\\rb\\tc"},
        ValueCase{"nul", std::string("a\0b", 3), "Reading local source file: a\\0b"},
        ValueCase{"terminal_escape", "\x1b[2Ka.md", "Reading local source file: \\u{1b}[2Ka.md"},
        ValueCase{"delete", "a\x7f", "Reading local source file: a\\u{7f}"},
        ValueCase{"next_line_c1", "a\u0085b", "Reading local source file: a\\u{85}b"},
        ValueCase{"line_separator", "a\u2028b", "Reading local source file: a\\u{2028}b"},
        ValueCase{"bidi_override", "a\u202etxt.exe", "Reading local source file: a\\u{202e}txt.exe"},
        ValueCase{"invalid_utf8", "a\xff\xc3", "Reading local source file: a\\xFF\\xC3"},
        ValueCase{"printable_non_ascii_kept", "Été/日本/a\u00a0b", "Reading local source file: Été/日本/a\u00a0b"},
        ValueCase{"backslash_kept", "dir\\a.md", "Reading local source file: dir\\a.md"},
        ValueCase{"debug_form_unchanged", "\"a\\nb\"", "Reading local source file: \"a\\nb\""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvo_client::support::log
