// Semantic versions: reading and precedence.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/testing.h"
#include "updater/version.h"

namespace app_lib::updater {
namespace {

using kelvo_client::support::testing::HasMessage;

// Parses version texts and checks their order, their parts, their equality and their refusal. Each
// OrderCase row feeds one run of the parameterized test, which parses both texts and compares the
// results in both directions. The plain tests need no table: they parse a text and look straight
// at its fields, at equality or at the error message.
struct OrderCase {
  const char* name;
  const char* lower;
  const char* higher;
};

class VersionOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(VersionOrder, LowerComesFirst) {
  Version lower = Version::parse(GetParam().lower).value();
  Version higher = Version::parse(GetParam().higher).value();
  EXPECT_LT(lower, higher);
  EXPECT_GT(higher, lower);
  EXPECT_NE(lower, higher);
}

// The case name becomes the test's suffix, so it must be unique and made of letters, digits and
// underscores. Compared as text, "0.1.10" would sort before "0.1.9"; 4294967296 is 2^32, so the
// last pair needs fields wider than 32 bits.
INSTANTIATE_TEST_SUITE_P(Cases, VersionOrder,
                         ::testing::Values(OrderCase{"patch", "0.1.7", "0.1.8"},
                                           OrderCase{"minor_beats_patch", "0.1.9", "0.2.0"},
                                           OrderCase{"major_beats_minor", "0.99.99", "1.0.0"},
                                           OrderCase{"numeric_not_textual", "0.1.9", "0.1.10"},
                                           OrderCase{"release_beats_its_prerelease", "0.1.8-rc.1", "0.1.8"},
                                           OrderCase{"prerelease_beats_older_release", "0.1.7", "0.1.8-alpha"},
                                           OrderCase{"numeric_identifiers_numerically", "1.0.0-rc.2", "1.0.0-rc.10"},
                                           OrderCase{"numeric_below_alphanumeric", "1.0.0-1", "1.0.0-alpha"},
                                           OrderCase{"longer_prerelease_wins", "1.0.0-alpha", "1.0.0-alpha.1"},
                                           OrderCase{"beyond_32_bits", "4294967296.0.0", "4294967297.0.0"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VersionParse, ReadsEveryPart) {
  // The leading v is accepted but not kept, which is why to_string below gives the text without
  // it.
  Version v = Version::parse("v1.22.333-rc.1+build.5").value();
  EXPECT_EQ(v.major, 1u);
  EXPECT_EQ(v.minor, 22u);
  EXPECT_EQ(v.patch, 333u);
  EXPECT_THAT(v.pre, ::testing::ElementsAre("rc", "1"));
  EXPECT_EQ(v.build, "build.5");
  EXPECT_EQ(v.to_string(), "1.22.333-rc.1+build.5");
}

TEST(VersionParse, BuildMetadataDoesNotCount) {
  EXPECT_EQ(Version::parse("0.1.8+a").value(), Version::parse("0.1.8+b").value());
}

TEST(VersionParse, RefusesWhatIsNotSemantic) {
  // 18446744073709551616 is 2^64, one more than a 64-bit unsigned number can hold, so it must be
  // refused instead of wrapping to 0.
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3-a..b",
                           " 1.2.3", "1.2.3 ", "18446744073709551616.0.0", "-1.2.3"}) {
    SCOPED_TRACE(text);
    EXPECT_THAT(Version::parse(text), HasMessage(std::string("`") + text + "` is not a semantic version"));
  }
}

}  // namespace
}  // namespace app_lib::updater
