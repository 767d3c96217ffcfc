/*
 * Checks how a signed-in account is stored as a JSON file, read back and deleted, and how the
 * token, reply and error types around that file behave. The file tests share a fixture that gives
 * each test a temporary folder and a credentials path inside it. They go through save, load and
 * remove, then look at the bytes, the permission bits and the captured log lines. The later tests
 * need no file: they feed JSON text or values straight to the types, with a fake clock where
 * expiry matters. Error texts are compared down to line and column, so a change in how the JSON
 * reader counts or words its errors shows up here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "auth/credentials.h"
#include "auth/errors.h"
#include "auth/records.h"
#include "common/test_support.h"
#include "support/clock.h"
#include "support/json.h"
#include "support/log.h"
#include "support/testing.h"

namespace kelvo_client::auth {
namespace {

using ::kelvo_client::support::testing::PrintTo;

namespace fs = std::filesystem;
using support::FakeClock;
using support::log::CaptureLogs;
using support::log::Level;
using support::testing::FailsWith;
using support::testing::HasFullMessage;
using support::testing::HasMessage;
using support::testing::IsOk;

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// The mask keeps the permission, set-id and sticky bits and drops the file type. stat follows
// links, so a link's path gives the mode of its target. If stat fails, the zeroed struct yields 0,
// which cannot pass for 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The "data" folder does not exist at the start: put() creates it, and a test that skips put()
// makes save create it.
class CredentialsFileTest : public ::testing::Test {
 protected:
  void put(std::string_view text) { write_file(path_, text); }

  TempDir tmp_{"kelvo-auth"};
  // Built from tmp_, so it has to stay declared after it.
  fs::path path_ = tmp_.path() / "data" / "credentials.json";
};

// Every optional value is filled, so a field lost in a round trip makes the comparison fail. The
// user id appears twice, once in the tokens and once on the record itself.
StoredCredentials full_record() {
  return StoredCredentials{"ann@example.com", TokenPair{"at_1", "rt_1", 1700000900u, "usr_1"}, "ann", "ann.example.com",
                           "usr_1"};
}

TEST_F(CredentialsFileTest, MissingFileIsSignedOutWithoutTrace) {
  CaptureLogs logs;
  auto loaded = StoredCredentials::load(path_);
  ASSERT_THAT(loaded, IsOk());
  // Two layers: the outer result carries read and parse errors, the inner optional is empty when
  // nobody is signed in. A missing file is the second case, not an error.
  EXPECT_EQ(*loaded, std::nullopt);
  EXPECT_TRUE(logs.lines().empty());
  // Loading must not create the folder as a side effect.
  EXPECT_FALSE(fs::exists(path_.parent_path()));
}

TEST_F(CredentialsFileTest, SaveWritesThePrettyFormOwnerOnly) {
  CaptureLogs logs;
  ASSERT_THAT(full_record().save(path_), IsOk());
  // Pins the format byte for byte: key order, two-space indent and no newline after the last
  // brace.
  EXPECT_EQ(read_file(path_),
            "{\n"
            "  \"email\": \"ann@example.com\",\n"
            "  \"tokens\": {\n"
            "    \"access_token\": \"at_1\",\n"
            "    \"refresh_token\": \"rt_1\",\n"
            "    \"access_token_expires_at\": 1700000900,\n"
            "    \"user_id\": \"usr_1\"\n"
            "  },\n"
            "  \"subdomain\": \"ann\",\n"
            "  \"custom_domain\": \"ann.example.com\",\n"
            "  \"user_id\": \"usr_1\"\n"
            "}");
  EXPECT_EQ(mode_of(path_), 0600u);
  EXPECT_EQ(logs.messages(Level::Debug, "kelvo_client::auth"),
            std::vector<std::string>{"Saved credentials to \"" + path_.string() + "\""});
  EXPECT_FALSE(logs.any_contains("at_1"));
  EXPECT_FALSE(logs.any_contains("rt_1"));
}

// The target begins as an ordinary file created under the process umask, so the save has to both
// write through the link and narrow the mode of the file behind it.
TEST_F(CredentialsFileTest, SaveThroughALinkWritesItsTargetOwnerOnly) {
  const fs::path target = tmp_.path() / "dotfiles" / "credentials.json";
  write_file(target, "{}");
  fs::create_directories(path_.parent_path());
  fs::create_symlink(target, path_);

  ASSERT_THAT(full_record().save(path_), IsOk());

  // Renaming a new file over path_ itself would replace the link with a regular file and leave the
  // target stale; this check catches that.
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(mode_of(target), 0600u);
  auto loaded = StoredCredentials::load(path_);
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ(*loaded, full_record());
}

// Absent values are written as explicit nulls, so the saved file has the same set of keys whatever
// is known about the account.
TEST_F(CredentialsFileTest, SaveWritesAbsentValuesAsNull) {
  StoredCredentials bare{"a@b.test", TokenPair{"a", "r", std::nullopt, std::nullopt}, {}, {}, {}};
  ASSERT_THAT(bare.save(path_), IsOk());
  EXPECT_EQ(
      read_file(path_),
      "{\n  \"email\": \"a@b.test\",\n  \"tokens\": {\n    \"access_token\": \"a\",\n    \"refresh_token\": \"r\",\n"
      "    \"access_token_expires_at\": null,\n    \"user_id\": null\n  },\n  \"subdomain\": null,\n"
      "  \"custom_domain\": null,\n  \"user_id\": null\n}");
}

TEST_F(CredentialsFileTest, SaveNarrowsAnOlderWiderFileEvenWithAnOpenUmask) {
  put("{}");
  fs::permissions(path_, fs::perms(0644));
  // With a umask of 0 nothing is masked off, so 0600 can only come from the save itself. The umask
  // belongs to the whole process, so it is put back before the first assertion, which could leave
  // the test early.
  mode_t old = ::umask(0);
  auto saved = full_record().save(path_);
  ::umask(old);
  ASSERT_THAT(saved, IsOk());
  EXPECT_EQ(mode_of(path_), 0600u);
  // One entry means that no temporary file stays behind next to the credentials.
  EXPECT_EQ(std::distance(fs::directory_iterator(path_.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(CredentialsFileTest, FailedSaveLeavesThePreviousFileWhole) {
  ASSERT_THAT(full_record().save(path_), IsOk());
  std::string before = read_file(path_);
  StoredCredentials bad = full_record();
  // The byte 0xFF cannot occur in UTF-8, so turning the record into JSON fails. The file must
  // still hold the earlier record afterwards.
  bad.email = "\xff";
  EXPECT_THAT(
      bad.save(path_),
      HasMessage("invalid UTF-8 in JSON text: [json.exception.type_error.316] invalid UTF-8 byte at index 0: 0xFF"));
  EXPECT_EQ(read_file(path_), before);
}

TEST_F(CredentialsFileTest, RoundTripsAndReadsCamelCaseTokenKeys) {
  put(R"({"email":"a@b.test","tokens":{"accessToken":"a","refreshToken":"r","expiresIn":123,"userId":"u"}})");
  CaptureLogs logs;
  auto loaded = StoredCredentials::load(path_);
  ASSERT_THAT(loaded, IsOk());
  ASSERT_TRUE(loaded->has_value());
  // The number under expiresIn is taken unchanged as the stored expiry, 123; load is given no
  // clock and adds no current time to it.
  EXPECT_EQ((*loaded)->tokens, (TokenPair{"a", "r", 123u, "u"}));
  EXPECT_EQ((*loaded)->subdomain, std::nullopt);
  // The userId inside the tokens does not fill in the record's own user_id.
  EXPECT_EQ((*loaded)->user_id, std::nullopt);
  // The address itself never reaches the log.
  EXPECT_EQ(logs.messages(Level::Debug, "kelvo_client::auth"),
            std::vector<std::string>{"Loaded credentials for a***@b.test"});
  // Saving rewrites the camelCase keys in snake_case, so a file read in the other spelling is
  // converted by its next save.
  ASSERT_THAT((*loaded)->save(path_), IsOk());
  EXPECT_THAT(read_file(path_), ::testing::HasSubstr("\"access_token\": \"a\",\n    \"refresh_token\": \"r\",\n"
                                                     "    \"access_token_expires_at\": 123,\n    \"user_id\": \"u\""));
}

TEST_F(CredentialsFileTest, MinimalFileHasNoOptionalValues) {
  put(R"({"email":"a@b.test","tokens":{"access_token":"a","refresh_token":"r"}})");
  auto loaded = StoredCredentials::load(path_);
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ(**loaded, (StoredCredentials{"a@b.test", TokenPair{"a", "r", std::nullopt, std::nullopt}, {}, {}, {}}));
}

// The name becomes part of the test's name, so it may hold only letters, digits and underscores. A
// want that starts with "READ:" stands for a message containing the file's path, which is known
// only once the fixture exists.
struct BadCase {
  const char* name;
  std::string text;
  std::string want;
};

class CredentialsBadFileTest : public CredentialsFileTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(CredentialsBadFileTest, FailsAndLeavesTheFileAlone) {
  put(GetParam().text);
  std::string want = GetParam().want;
  // Drops the five characters of "READ:" and keeps the rest, so "READ:: stream did not..." gives
  // the read-failure text with the quoted path, followed by ": stream did not...".
  if (want.starts_with("READ:")) want = "Failed to read credentials from \"" + path_.string() + "\"" + want.substr(5);
  EXPECT_THAT(StoredCredentials::load(path_), HasFullMessage(want));
  EXPECT_EQ(read_file(path_), GetParam().text);
}

// Columns count characters up to the point where the reader gives up. In duplicate_alias that is
// the closing quote of the second key: 62 characters lead up to "refreshToken", which takes 14
// with its quotes, giving 76. In expiry_as_text, 88 characters precede the value "1", whose three
// characters end at 91. A missing field is noticed only at the object's closing brace, hence 13
// for missing_tokens. Editing any of these inputs shifts its expected column.
INSTANTIATE_TEST_SUITE_P(
    Cases, CredentialsBadFileTest,
    ::testing::Values(
        BadCase{"empty", "", "Failed to parse credentials: EOF while parsing a value at line 1 column 0"},
        BadCase{"truncated", R"({"email":"a@b.test","tokens":{"access_token")",
                "Failed to parse credentials: EOF while parsing an object at line 1 column 44"},
        BadCase{"not_json", "email=a", "Failed to parse credentials: expected value at line 1 column 1"},
        BadCase{"duplicate_alias",
                R"({"email":"a","tokens":{"access_token":"a","refresh_token":"r","refreshToken":"s"}})",
                "Failed to parse credentials: duplicate field `refresh_token` at line 1 column 76"},
        BadCase{"missing_tokens", R"({"email":"a"})",
                "Failed to parse credentials: missing field `tokens` at line 1 column 13"},
        BadCase{"expiry_as_text",
                R"({"email":"a","tokens":{"access_token":"a","refresh_token":"r","access_token_expires_at":"1"}})",
                "Failed to parse credentials: invalid type: string \"1\", expected u64 at line 1 column 91"},
        BadCase{"negative_expiry",
                R"({"email":"a","tokens":{"access_token":"a","refresh_token":"r","access_token_expires_at":-1}})",
                "Failed to parse credentials: invalid value: integer `-1`, expected u64 at line 1 column 90"},
        BadCase{
            "tokens_not_object", R"({"email":"a","tokens":true})",
            "Failed to parse credentials: invalid type: boolean `true`, expected struct TokenPair at line 1 column 26"},
        BadCase{"invalid_utf8", "{\"email\":\"\xc3\"}", "READ:: stream did not contain valid UTF-8"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CredentialsFileTest, RemoveLogsOnlyWhenAFileWasThere) {
  {
    // The inner scope ends this capture before the next one starts, so the two removals are judged
    // on separate logs.
    CaptureLogs logs;
    EXPECT_THAT(StoredCredentials::remove(path_), IsOk());
    EXPECT_TRUE(logs.lines().empty());
  }
  put("{}");
  CaptureLogs logs;
  EXPECT_THAT(StoredCredentials::remove(path_), IsOk());
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(logs.messages(Level::Info, "kelvo_client::auth"), std::vector<std::string>{"Deleted credentials"});
}

// A save writes through a link into its target, so the tokens live there: a sign-out must
// delete that file, not only the link, and the link stays for the next sign-in as a save keeps it.
TEST_F(CredentialsFileTest, RemoveThroughALinkDeletesTheFileHoldingTheTokens) {
  struct Case {
    const char* name;
    int hops;  // links between the credentials path and the file
  };
  for (const Case& c : {Case{"one_link", 1}, Case{"chain_of_two", 2}}) {
    SCOPED_TRACE(c.name);
    // Each case needs a folder of its own, because the links of the previous one would still be in
    // the fixture's.
    TempDir tmp("kelvo-auth-link");
    const fs::path path = tmp.path() / "data" / "credentials.json";
    const fs::path target = tmp.path() / "dotfiles" / "credentials.json";
    // Creating a link does not create the folders above it. The target file itself does not exist
    // yet, so the first save has to create it through a dangling link.
    fs::create_directories(target.parent_path());
    fs::create_directories(path.parent_path());
    if (c.hops == 1) {
      fs::create_symlink(target, path);
    } else {
      fs::create_symlink(target, tmp.path() / "dotfiles" / "hop.json");
      // A relative link is resolved from the folder that holds it, here "data", so a remove that
      // resolved it from the working directory would miss the file.
      fs::create_symlink(fs::path("..") / "dotfiles" / "hop.json", path);
    }
    ASSERT_THAT(full_record().save(path), IsOk());
    ASSERT_TRUE(fs::exists(target));

    CaptureLogs logs;
    EXPECT_THAT(StoredCredentials::remove(path), IsOk());
    EXPECT_FALSE(fs::exists(target)) << "the tokens stay on disk after the sign-out";
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_EQ(logs.messages(Level::Info, "kelvo_client::auth"), std::vector<std::string>{"Deleted credentials"});
    // The link now points at nothing, and load must treat that as signed out, just like a missing
    // file.
    auto loaded = StoredCredentials::load(path);
    ASSERT_THAT(loaded, IsOk());
    EXPECT_EQ(*loaded, std::nullopt);

    // The next sign-in writes through the same link again.
    ASSERT_THAT(full_record().save(path), IsOk());
    EXPECT_EQ(mode_of(target), 0600u);
  }
}

// A token counts as expired once the current time plus 60 reaches its expiry. At 1,000,000 an
// expiry of 1,000,060 is expired and 1,000,061 is not. The zero case guards the unsigned
// arithmetic: 0 minus 60 would wrap to a huge number and make the token look fresh. A token
// without an expiry is not treated as expired.
TEST(TokenPairTest, ExpiresFromSixtySecondsBeforeItsTime) {
  FakeClock clock(1'000'000);
  struct Case {
    const char* name;
    std::optional<std::uint64_t> expires_at;
    bool want;
  };
  for (const Case& c :
       {Case{"no_expiry", std::nullopt, false}, Case{"zero", 0u, true}, Case{"sixty_ahead", 1'000'060u, true},
        Case{"sixty_one_ahead", 1'000'061u, false}, Case{"past", 999'000u, true}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ((TokenPair{"a", "r", c.expires_at, {}}).is_access_expired(clock), c.want);
  }
}

// The expiry is the clock's time plus the lifetime: 1,000,000 + 3,600 = 1,003,600, with 900 used
// when the reply gives none. The sum stops at the largest 64-bit value: 18446744073709000000
// leaves room for only 551,615 more seconds, less than the 1,000,000 to be added.
TEST(AuthResponseTest, IntoTokenPairCountsFromNow) {
  FakeClock clock(1'000'000);
  struct Case {
    const char* name;
    const char* json;
    TokenPair want;
  };
  for (const Case& c : {
           Case{
               "default_lifetime", R"({"access_token":"a","refresh_token":"r"})", {"a", "r", 1'000'900u, std::nullopt}},
           Case{"camel_case",
                R"({"accessToken":"a","refreshToken":"r","expiresIn":3600,"userId":"u"})",
                {"a", "r", 1'003'600u, "u"}},
           // A lifetime past the end of time never expires: it must not wrap into the past,
           // where every request would refresh first.
           Case{"longest_lifetime",
                R"({"access_token":"a","refresh_token":"r","expires_in":18446744073709551615})",
                {"a", "r", 18446744073709551615u, std::nullopt}},
           Case{"lifetime_reaching_past_the_end",
                R"({"access_token":"a","refresh_token":"r","expires_in":18446744073709000000})",
                {"a", "r", 18446744073709551615u, std::nullopt}},
       }) {
    SCOPED_TRACE(c.name);
    auto parsed = support::json::from_str<AuthResponse>(c.json);
    ASSERT_THAT(parsed, IsOk());
    TokenPair pair = std::move(*parsed).into_token_pair(clock);
    EXPECT_EQ(pair, c.want);
    EXPECT_FALSE(pair.is_access_expired(clock));
  }
  // Both spellings count as one field, so having them together is a duplicate even though the keys
  // differ. The error names the snake_case form.
  EXPECT_THAT(support::json::from_str<AuthResponse>(R"({"access_token":"a","accessToken":"b","refresh_token":"r"})"),
              HasFullMessage("duplicate field `access_token` at line 1 column 33"));
  EXPECT_THAT(support::json::from_str<AuthResponse>("7"),
              HasFullMessage("invalid type: integer `7`, expected struct AuthResponse at line 1 column 1"));
}

TEST(ApiResponseTest, DataIsRequiredAndExtraKeysAreSkipped) {
  using Envelope = ApiResponse<AuthResponse>;
  // The data key is required even when success is false, so a failure reply without it is a parse
  // error and its "boom" does not reach the caller as a parsed value.
  EXPECT_THAT(support::json::from_str<Envelope>(R"({"success":false,"error":"boom"})"),
              HasFullMessage("missing field `data` at line 1 column 32"));
  auto ok = support::json::from_str<Envelope>(
      R"({"success":true,"message":"hi","data":{"access_token":"a","refresh_token":"r"},"error":null})");
  ASSERT_THAT(ok, IsOk());
  EXPECT_TRUE(ok->success);
  // An explicit null reads as an absent value.
  EXPECT_EQ(ok->error, std::nullopt);
}

// The display form is the readable message; the debug form gives the variant's name, with its text
// quoted and inner quotes escaped.
TEST(AuthErrorKindTest, DisplayAndDebugForms) {
  struct Case {
    AuthErrorKind kind;
    const char* display;
    const char* debug;
  };
  for (const Case& c : {
           Case{AuthErrorKind::email_exists(), "Email already exists", "EmailExists"},
           Case{AuthErrorKind::weak_password("too \"short\""), "Weak password: too \"short\"",
                "WeakPassword(\"too \\\"short\\\"\")"},
           Case{AuthErrorKind::invalid_credentials(), "Invalid credentials", "InvalidCredentials"},
           Case{AuthErrorKind::invalid_refresh_token(), "Invalid refresh token", "InvalidRefreshToken"},
           Case{AuthErrorKind::refresh_token_expired(), "Refresh token expired", "RefreshTokenExpired"},
           Case{AuthErrorKind::network("down"), "Network error: down", "Network(\"down\")"},
           Case{AuthErrorKind::server("500"), "Server error: 500", "Server(\"500\")"},
       }) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.kind.display(), c.display);
    EXPECT_EQ(c.kind.debug(), c.debug);
    support::Error e = c.kind.to_error();
    EXPECT_EQ(e.message(), c.display);
    // The kind travels inside the general error and can be taken back out by type, so callers need
    // not compare message texts.
    ASSERT_NE(e.find<AuthErrorKind>(), nullptr);
    EXPECT_EQ(*e.find<AuthErrorKind>(), c.kind);
  }
}

TEST(FatalAuthErrorTest, FoundByTypeThroughContextNeverByText) {
  // Two layers of context are added, so is_fatal has to look beneath the outermost message.
  support::Error wrapped = FatalAuthError::to_error().context("Failed to sync").context("Structure step");
  EXPECT_TRUE(FatalAuthError::is_fatal(wrapped));
  EXPECT_EQ(FatalAuthError::to_error().message(), "Session expired. Please run `kelvo login` again.");
  EXPECT_FALSE(FatalAuthError::is_fatal(AuthErrorKind::server("x").to_error()));
  EXPECT_FALSE(FatalAuthError::is_fatal(support::Error("Not authenticated")));
  // Exactly the fatal error's text, but without its type, so it must not count as fatal.
  EXPECT_FALSE(FatalAuthError::is_fatal(support::Error("Session expired. Please run `kelvo login` again.")));
}

TEST(MaskedEmailTest, KeepsOnlyTheFirstAsciiCharacterAndTheDomain) {
  EXPECT_EQ(masked_email("ann@example.com"), "a***@example.com");
  EXPECT_EQ(masked_email("@example.com"), "***@example.com");
  // The first letter is é, two bytes in UTF-8. Keeping only the first byte would put broken text
  // in the log, so nothing before the @ is shown.
  EXPECT_EQ(masked_email("\xc3\xa9mile@x.test"), "***@x.test");
  // Without an @ there is no domain to tell apart from the rest, so the whole text is hidden.
  EXPECT_EQ(masked_email("no-at-sign"), "***");
}

}  // namespace
}  // namespace kelvo_client::auth
