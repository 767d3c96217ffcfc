#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log.h"
#include "support/testing.h"

namespace kelvo_client::support::log {
namespace {

using ::kelvo_client::support::testing::PrintTo;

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
  std::vector<std::string> rejected;
  (void)Filter::from_directives("a=loud,b=debug,=info,c d=info", &rejected);
  EXPECT_THAT(rejected, ::testing::ElementsAre("a=loud", "=info", "c d=info"));
}

TEST(CaptureLogsTest, RecordsEveryLevelWithTarget) {
  CaptureLogs capture;
  debug("kelvo_client::x", "routine {}", 1);
  warn("kelvo_client::y", "trouble {:?}", "q");
  EXPECT_THAT(capture.lines(), ::testing::ElementsAre(Line{Level::Debug, "kelvo_client::x", "routine 1"},
                                                      Line{Level::Warn, "kelvo_client::y", "trouble \"q\""}));
  EXPECT_TRUE(capture.contains(Level::Warn, "trouble \"q\""));
  EXPECT_FALSE(capture.contains(Level::Info, "routine 1"));
}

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

}  // namespace
}  // namespace kelvo_client::support::log
