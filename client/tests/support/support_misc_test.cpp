/*
 * Checks the small helpers that other code builds its messages on: debug quoting, system error
 * texts, ASCII comparison, file reading, hex, HTTP status texts, the error chain and the fake
 * clock. The groups are independent of each other and share no state, so they can run in any
 * order. Only the file test touches the disk, inside a temporary folder of its own. The error
 * chain tests work on three small functions that call one another, so that one failure passes
 * through several layers before it is examined.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "common/test_support.h"
#include "support/ascii.h"
#include "support/clock.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/files.h"
#include "support/hex.h"
#include "support/http_status.h"
#include "support/testing.h"

namespace kelvo_client::support {
namespace {

using ::kelvo_client::support::testing::PrintTo;

using testing::FailsWith;
using testing::HasFullMessage;
using testing::HasMessage;
using testing::IsOk;

// The input carries its own length, which lets the NUL case reach debug_path whole.
struct DebugCase {
  const char* name;
  std::string input;
  const char* want;
};

class DebugForm : public ::testing::TestWithParam<DebugCase> {};

TEST_P(DebugForm, QuotesAndEscapes) { EXPECT_EQ(debug_path(GetParam().input), GetParam().want); }

// Unlike a plain logged value, this form is quoted, so quotes and backslashes are escaped too:
// a"b\c becomes "a\"b\\c". Printable letters of other scripts stay readable, but blanks that can't
// be told from a space or can't be seen, such as U+00A0 and U+200B, are written as code points.
// Invalid UTF-8 is shown byte by byte, so the overlong C0 AF gives \xC0\xAF.
INSTANTIATE_TEST_SUITE_P(Cases, DebugForm,
                         ::testing::Values(DebugCase{"plain", "/tmp/site", "\"/tmp/site\""},
                                           DebugCase{"quote_and_backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
                                           DebugCase{"newline_cr_tab", "a\nb\rc\td", "\"a\\nb\\rc\\td\""},
                                           DebugCase{"nul", std::string("a\0b", 3), "\"a\\0b\""},
                                           DebugCase{"other_control", "\x1b[0m", "\"\\u{1b}[0m\""},
                                           DebugCase{"delete", "\x7f", "\"\\u{7f}\""},
                                           DebugCase{"single_quote_kept", "it's", "\"it's\""},
                                           DebugCase{"printable_non_ascii_kept", "Été/ΟΔΟΣ/日本", "\"Été/ΟΔΟΣ/日本\""},
                                           DebugCase{"non_breaking_space", "a\u00a0b", "\"a\\u{a0}b\""},
                                           DebugCase{"zero_width_space", "a\u200bb", "\"a\\u{200b}b\""},
                                           DebugCase{"invalid_utf8_bytes", "x\xff\xfey", "\"x\\xFF\\xFEy\""},
                                           DebugCase{"truncated_sequence", "\xc3", "\"\\xC3\""},
                                           DebugCase{"overlong_form", "\xc0\xaf", "\"\\xC0\\xAF\""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DebugOptional, SomeAndNone) {
  EXPECT_EQ(debug_opt(std::optional<std::string>("a")), "Some(\"a\")");
  EXPECT_EQ(debug_opt(std::optional<std::string>()), "None");
  // A path is quoted in the same way as a string.
  EXPECT_EQ(debug_opt(std::optional<std::filesystem::path>("/x")), "Some(\"/x\")");
}

// The texts and numbers are those of Linux; another system may word or number them differently.
TEST(OsError, SystemMessageAndNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_THAT(Status(os_error(EISDIR)), HasFullMessage("Is a directory (os error 21)"));
}

TEST(Ascii, CaseIgnoredForAsciiLettersOnly) {
  EXPECT_TRUE(ascii_iequals("Content-Type", "content-TYPE"));
  EXPECT_FALSE(ascii_iequals("utf-8", "utf8"));
  // The two letters differ only in their second byte, 89 against A9. That is the same 0x20 that
  // separates ASCII cases, so folding by that bit alone would wrongly make them equal.
  EXPECT_FALSE(ascii_iequals("\xC3\x89", "\xC3\xA9"));  // É and é differ beyond ASCII
  EXPECT_TRUE(ascii_istarts_with("HTTPS://host/x", "https://"));
  EXPECT_FALSE(ascii_istarts_with("http:", "http://"));
}

TEST(ReadFileBytes, WholeFileOrTheSystemError) {
  test_support::TempDir dir("kelvo-support");
  // The NUL and the 0xFF catch a reader that treats the content as text, and the 200,000 further
  // bytes catch one that stops after a first short block.
  const std::string bytes = std::string("a\0\xFF", 3) + std::string(200'000, 'x');
  test_support::write_file(dir.path() / "f.bin", bytes);
  // The fallback is empty and the expected content is not, so a failed read shows up as a
  // mismatch.
  EXPECT_EQ(read_file_bytes(dir.path() / "f.bin").value_or(""), bytes);
  EXPECT_THAT(read_file_bytes(dir.path() / "missing"), HasFullMessage("No such file or directory (os error 2)"));
  EXPECT_THAT(read_file_bytes(dir.path()), HasFullMessage("Is a directory (os error 21)"));
  // A named pipe is refused at once instead of waiting for a writer.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  // Opening a pipe for reading normally blocks until someone opens it for writing, and nobody does
  // here; without the refusal the test would hang.
  EXPECT_THAT(read_file_bytes(dir.path() / "pipe"), HasFullMessage("Invalid argument (os error 22)"));
}

TEST(Hex, TwoLowerCaseDigitsPerByte) {
  EXPECT_EQ(to_hex({}), "");
  // 0x00 and 0x0f show that the leading zero of a byte is kept.
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(to_hex(bytes), "000fa5ff");
}

TEST(StatusText, CodeAndReason) {
  EXPECT_EQ(status_text(409), "409 Conflict");
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

// Two unrelated payload types, so that a lookup by type can both succeed and fail.
enum class Kind { Retry, Stop };
struct Detail {
  int code;
};

// The bottom of the chain: it fails with a payload that callers must still find after context is
// added.
Result<int> inner(bool fail) {
  if (fail) return Error::with_payload("connection refused", Kind::Retry);
  return 7;
}

// On failure the macro returns from here with the context already added, so the addition below
// runs only for a value: 7 becomes 8.
Result<int> outer(bool fail) {
  KELVO_TRY_ASSIGN(int v, inner(fail).context("Failed to reach service"));
  return v + 1;
}

// Passes the error on from a Result<int> to a Status, which shows that the payload survives a
// change of the result type.
Status layered() {
  KELVO_TRY(outer(true));
  return ok();
}

TEST(ErrorChain, MessageIsOutermostAndFullIsTheChain) {
  auto r = outer(true);
  EXPECT_THAT(r, HasMessage("Failed to reach service"));
  EXPECT_THAT(r, HasFullMessage("Failed to reach service: connection refused"));
  EXPECT_EQ(r.error().root_message(), "connection refused");
}

// The payload was attached two layers further in. FailsWith is asserted first because the next
// line dereferences the pointer that find returns, and that pointer is null when no payload of the
// type exists.
TEST(ErrorChain, PayloadFoundThroughContext) {
  Status s = layered().context("Sync failed");
  ASSERT_THAT(s, FailsWith<Kind>());
  EXPECT_EQ(*s.error().find<Kind>(), Kind::Retry);
  EXPECT_EQ(s.error().find<Detail>(), nullptr);
}

TEST(ErrorChain, OuterPayloadWinsWhenTwoOfOneType) {
  Error e = std::move(Error::with_payload("low", Detail{1})).context_with_payload("high", Detail{2});
  // The search runs from the outside in, so the code 2 added last hides the 1 below it.
  EXPECT_EQ(e.find<Detail>()->code, 2);
}

TEST(ErrorChain, ValuesPassThroughContext) {
  auto r = outer(false);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(*r, 8);
  int built = 0;
  // The callback form puts off building the message until there is an error; the counter proves
  // that success never pays for it.
  auto lazy = inner(false).with_context([&] {
    ++built;
    return std::string("never");
  });
  EXPECT_THAT(lazy, IsOk());
  EXPECT_EQ(built, 0);
}

// One advance moves both clocks. From 1000 s, 1500 ms more gives 1001.5 s, read as 1001 whole
// seconds, while the steady clock keeps the full 1500 ms.
TEST(FakeClockTest, AdvancesBothReadings) {
  FakeClock clock(1000);
  auto steady = clock.steady_now();
  clock.advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(clock.unix_seconds(), 1001);
  EXPECT_EQ(clock.steady_now() - steady, std::chrono::milliseconds(1500));
}

}  // namespace
}  // namespace kelvo_client::support
