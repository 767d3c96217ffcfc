// The whole update path against a release host on loopback HTTPS: the check, the
// download, the signature and its trusted comment, the unpack and the replacement.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <future>
#include <utility>
#include <vector>

#include "common/test_support.h"
#include "release_host.h"
#include "support/log.h"
#include "support/testing.h"
#include "updater/operations.h"
#include "updater/updater.h"

namespace app_lib::updater {
namespace {

namespace fs = std::filesystem;
using kelvo_client::support::log::CaptureLogs;
using kelvo_client::support::log::Level;
using kelvo_client::support::testing::HasMessage;
using kelvo_client::support::testing::IsOk;
using kelvo_client::test_support::read_file;
using kelvo_client::test_support::TempDir;
using kelvo_client::test_support::write_file;
using testing::base64;
using testing::Member;
using testing::ReleaseHost;
using testing::SigningKey;
using testing::tar_gz;
using testing::unbase64;

// The two scripts differ in one digit and have the same length, so tests must compare the content,
// not the size, to tell which build is in place.
constexpr std::string_view kOldBuild = "#!/bin/sh\necho 0.1.7\n";
constexpr std::string_view kNewBuild = "#!/bin/sh\necho 0.1.8\n";
constexpr std::string_view kManifestPath = "/releases/latest/update.json";

// Counts direct children only. Beside the executable a count of 1 means that the install left no
// temporary folder behind.
std::ptrdiff_t entries(const fs::path& folder) {
  return std::distance(fs::directory_iterator(folder), fs::directory_iterator());
}

class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest() : host_(dir_.path()), key_(dir_.path(), "release") {
    exe_ = dir_.path() / "bin" / "kelvo";
    write_file(exe_, kOldBuild);
    // Differs on purpose from the 0755 that tar_gz() gives its members, so a test can tell kept
    // permissions from those in the archive.
    fs::permissions(exe_, fs::perms(0750));
  }

  // Gives a fresh copy on each call, so a test can change one field and leave the rest valid.
  // `executable` is the script in the temporary folder, not the running test program.
  Settings settings() const {
    Settings s;
    s.endpoint = host_.url(kManifestPath);
    s.pubkey = key_.pubkey();
    s.ca_file = host_.ca_file();
    s.platform = "linux-x86_64";
    s.current = Version::parse("0.1.7").value();
    s.executable = exe_;
    return s;
  }

  // Publishes `archive` as release `version`, signed with `signature`.
  void publish(std::string_view version, const std::string& archive, const std::string& signature,
               std::string_view archive_url = {}) {
    // The archive is served at its usual path even when `archive_url` points elsewhere, so such a
    // test meets the address problem and not an empty host.
    host_.serve("/download/kelvo.tar.gz", 200, archive);
    std::string url = archive_url.empty() ? host_.url("/download/kelvo.tar.gz") : std::string(archive_url);
    // Doubled braces are literal braces for fmt. The three values go in without JSON escaping, so
    // they must hold no quotes or backslashes; versions, these addresses and base64 text meet
    // that.
    host_.serve(std::string(kManifestPath), 200,
                fmt::format(R"({{"version": "{}", "notes": "Faster sync", "pub_date": "2026-12-01T10:00:00Z",
                               "platforms": {{"linux-x86_64": {{"url": "{}", "signature": "{}"}}}}}})",
                            version, url, signature));
  }

  // A correctly signed 0.1.8.
  void publish_good(bool legacy = false) {
    std::string archive = tar_gz({{"kelvo", std::string(kNewBuild), {}}});
    // The trusted comment names program, platform and version. The installer compares it with the
    // release it was offered, so a change to this wording breaks the installs that should succeed.
    publish("0.1.8", archive, key_.sign(archive, "kelvo linux-x86_64 0.1.8", legacy));
  }

  // Unwraps two layers: the result may be an error, and a successful result may hold no update. It
  // returns a value, so the fatal ASSERT macros cannot be used; it records a failure and returns
  // an empty Update instead.
  Update checked() {
    auto update = Updater(settings()).check();
    EXPECT_THAT(update, IsOk());
    if (!update || !*update) {
      ADD_FAILURE() << "no update found";
      return {};
    }
    return **update;
  }

  // The order matters: the host and the key write their files into `dir_`, so it is constructed
  // before them and destroyed after them.
  TempDir dir_{"kelvo-updater"};
  ReleaseHost host_;
  SigningKey key_;
  fs::path exe_;
};

// ---- the check ----------------------------------------------------------------------------

TEST_F(UpdaterTest, CheckFindsANewerRelease) {
  publish_good();
  Update update = checked();
  EXPECT_EQ(update.version, "0.1.8");
  EXPECT_EQ(update.notes, "Faster sync");
  EXPECT_EQ(update.pub_date, "2026-12-01T10:00:00Z");
  EXPECT_EQ(update.archive.url, host_.url("/download/kelvo.tar.gz"));
  // The JSON form leaves out the archive address and the signature; the bridge operations give
  // this same text to their caller.
  EXPECT_EQ(kelvo_client::support::json::to_string(update).value(),
            R"({"version":"0.1.8","notes":"Faster sync","pub_date":"2026-12-01T10:00:00Z"})");
}

TEST_F(UpdaterTest, OnlyANewerReleaseIsAnUpdate) {
  // Build metadata does not count in the order of semantic versions, so 0.1.7+rebuilt equals
  // 0.1.7. A pre-release of 0.1.8 still ranks above 0.1.7, and a leading v is accepted.
  struct Case {
    const char* version;
    bool update;
  } cases[] = {{"0.1.7", false},     {"0.1.6", false}, {"0.0.9", false}, {"0.1.7+rebuilt", false},
               {"0.1.8-rc.1", true}, {"v0.2.0", true}, {"1.0.0", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // This manifest has the address and signature at its top level instead of under `platforms`;
    // both forms must be understood. Nothing is served at the address, and the check succeeds all
    // the same.
    host_.serve(std::string(kManifestPath), 200,
                fmt::format(R"({{"version": "{}", "url": "https://h/a", "signature": "s"}})", c.version));
    auto update = Updater(settings()).check();
    ASSERT_THAT(update, IsOk());
    EXPECT_EQ(update->has_value(), c.update);
  }
}

TEST_F(UpdaterTest, CheckErrorsCarryTheStatus) {
  // `arrange` prepares a new host, so the case that does nothing meets a 404. The oversized
  // manifest has (1 << 20) + 1 = 1048577 bytes, one more than the limit in its message.
  struct Case {
    const char* name;
    std::function<void(ReleaseHost&)> arrange;
    std::string message;
  } cases[] = {
      {"no manifest", [](ReleaseHost&) {}, "Release manifest request failed: 404 Not Found"},
      {"server error", [](ReleaseHost& h) { h.serve(std::string(kManifestPath), 500, "boom"); },
       "Release manifest request failed: 500 Internal Server Error"},
      {"not json", [](ReleaseHost& h) { h.serve(std::string(kManifestPath), 200, "<html>"); },
       "Invalid release manifest: expected value at line 1 column 1"},
      {"version not semantic",
       [](ReleaseHost& h) { h.serve(std::string(kManifestPath), 200, R"({"version": "latest"})"); },
       "Invalid release manifest: `latest` is not a semantic version"},
      {"no entry for this platform",
       [](ReleaseHost& h) {
         h.serve(std::string(kManifestPath), 200,
                 R"({"version": "0.1.8", "platforms": {"darwin-aarch64": {"url": "https://h", "signature": "s"}}})");
       },
       "Release manifest has no archive for linux-x86_64"},
      {"manifest too large",
       [](ReleaseHost& h) { h.serve(std::string(kManifestPath), 200, std::string((1 << 20) + 1, ' ')); },
       "Release manifest request failed: the reply is larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The new host writes its cert.pem and key.pem over those of `host_` in the same folder. From
    // here on that file no longer vouches for `host_`, so the requests must go to `host`.
    ReleaseHost host(dir_.path());
    c.arrange(host);
    Settings s = settings();
    s.endpoint = host.url(kManifestPath);
    s.ca_file = host.ca_file();
    EXPECT_THAT(Updater(s).check(), HasMessage(c.message));
  }
}

TEST_F(UpdaterTest, CheckSpeaksOnlyVerifiedHttps) {
  publish_good();
  Settings plain = settings();
  // The message is about the scheme and not about a failed connection, so the address is refused
  // before anything is sent.
  plain.endpoint = "http://127.0.0.1:9/releases/latest/update.json";
  EXPECT_THAT(Updater(plain).check(), HasMessage("Update endpoint must be an https address"));

  Settings untrusted = settings();
  // Without the CA file nothing vouches for the self-signed certificate, so the request must fail
  // even though the host and manifest are good.
  untrusted.ca_file = std::nullopt;
  auto refused = Updater(untrusted).check();
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message(),
              ::testing::StartsWith("Release manifest request failed: SSL certificate problem"));

  // The first hop is proper HTTPS and only the target of the redirect is plain http, so the rule
  // has to hold for redirects as well as for the endpoint.
  host_.redirect("/moved", "http://127.0.0.1:9/releases/latest/update.json");
  Settings moved = settings();
  moved.endpoint = host_.url("/moved");
  auto redirected = Updater(moved).check();
  ASSERT_FALSE(redirected.has_value());
  EXPECT_THAT(redirected.error().message(),
              ::testing::StartsWith("Release manifest request failed: Protocol \"http\""));
}

TEST_F(UpdaterTest, NoEndpointMakesNoRequest) {
  Settings s = settings();
  s.endpoint = std::nullopt;
  auto update = Updater(s).check();
  ASSERT_FALSE(update.has_value());
  EXPECT_EQ(update.error().message(), "This build cannot check for updates");
  // The count includes requests answered with 404, so 0 means that the host was not contacted at
  // all.
  EXPECT_EQ(host_.requests(), 0);
}

// A host that sends 2 bytes a second never trips the stall rule; the whole-request deadline
// ends the check. The host never finishes, so the outcome does not depend on timing.
TEST_F(UpdaterTest, ADrippingManifestEndsAtTheDeadline) {
  // At 2 bytes a second the 4096 bytes would take 2048 seconds, far beyond the deadline set below.
  host_.drip(std::string(kManifestPath), 4096);
  Settings s = settings();
  s.manifest_deadline = std::chrono::seconds(1);
  EXPECT_THAT(Updater(s).check(), HasMessage("Release manifest request failed: no complete reply within 1 second"));
}

// ---- download and install -----------------------------------------------------------------

TEST_F(UpdaterTest, InstallsAVerifiedRelease) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
    // The previous pass has installed the new build, so the old one is put back; otherwise the
    // second pass would succeed without replacing anything.
    write_file(exe_, kOldBuild);
    publish_good(legacy);
    Update update = checked();
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> progress;
    // Has to exist before the install starts, so that it sees the line written when the install
    // ends.
    CaptureLogs logs;
    ASSERT_THAT(Updater(settings())
                    .download_and_install(update,
                                          [&](std::uint64_t got, std::optional<std::uint64_t> total) {
                                            progress.emplace_back(got, total);
                                          }),
                IsOk());
    EXPECT_EQ(read_file(exe_), kNewBuild);
    EXPECT_EQ(fs::status(exe_).permissions(), fs::perms(0750)) << "the new build keeps the old one's permissions";
    ASSERT_FALSE(progress.empty());
    // Builds the same archive again just to learn its size, which saves keeping the published
    // bytes.
    auto size = static_cast<std::uint64_t>(tar_gz({{"kelvo", std::string(kNewBuild), {}}}).size());
    // Only the last report is fixed: all bytes received, and a total equal to them. How many
    // reports come before it is left open.
    EXPECT_EQ(progress.back(), std::make_pair(size, std::optional<std::uint64_t>(size)));
    EXPECT_EQ(entries(exe_.parent_path()), 1) << "the temporary folder is gone";
    EXPECT_TRUE(logs.contains(Level::Info, fmt::format("Installed update 0.1.8 at \"{}\"", exe_.string())));
  }
}

TEST_F(UpdaterTest, TheKeyMayBeGivenAsItsKeyLineAlone) {
  publish_good();
  Update update = checked();
  Settings s = settings();
  std::string file = unbase64(s.pubkey);
  // A minisign public key is 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the key.
  // That makes 42 / 3 * 4 = 56 base64 characters without padding.
  s.pubkey = file.substr(file.find('\n') + 1, 56);  // "RW..." after the untrusted comment
  EXPECT_THAT(Updater(s).download_and_install(update, {}), IsOk());
  EXPECT_EQ(read_file(exe_), kNewBuild);
}

TEST_F(UpdaterTest, ABrokenKeyInstallsNothing) {
  publish_good();
  Update update = checked();
  Settings s = settings();
  // The release was published and checked with good settings, so the key is the one thing wrong
  // when the install runs.
  s.pubkey = "bm90IGEga2V5";
  EXPECT_THAT(Updater(s).download_and_install(update, {}), HasMessage("Invalid update public key"));
  EXPECT_EQ(read_file(exe_), kOldBuild);
}

TEST_F(UpdaterTest, TheDownloadIsCapped) {
  publish_good();
  Update update = checked();
  Settings s = settings();
  // Smaller than the archive that publish_good() makes. The limit is lowered after the check, so
  // the manifest request is not involved.
  s.max_archive_bytes = 64;
  EXPECT_THAT(Updater(s).download_and_install(update, {}),
              HasMessage("Update download failed: the reply is larger than 64 bytes"));
  EXPECT_EQ(read_file(exe_), kOldBuild);
}

TEST_F(UpdaterTest, ADrippingArchiveIsDroppedForItsAverageRate) {
  publish_good();
  Update update = checked();
  // Replaces only the archive route; the manifest and the signature stay good, so the failure can
  // only come from the transfer.
  host_.drip("/download/kelvo.tar.gz", 4096);
  Settings s = settings();
  // Shortens the time before the average is judged, so the test ends soon. The host's 2 bytes a
  // second are far below the 8192 required.
  s.archive_rate_grace = std::chrono::seconds(1);
  EXPECT_THAT(Updater(s).download_and_install(update, {}),
              HasMessage("Update download failed: the host sent fewer than 8192 bytes a second on average"));
  EXPECT_EQ(read_file(exe_), kOldBuild);
}

// Declared early because the two types need each other: Refusal takes the fixture in its function,
// and the fixture takes Refusal as its parameter type.
class RefusedInstall;

struct Refusal {
  const char* name;
  std::function<void(RefusedInstall&)> publish;  // publishes the bad release
  std::string message;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

// The functions in the case table are not members of the fixture, so they cannot reach its
// protected parts. These public methods open just what they need.
class RefusedInstall : public UpdaterTest, public ::testing::WithParamInterface<Refusal> {
 public:
  void release(std::string_view version, const std::string& archive, const std::string& signature,
               std::string_view url = {}) {
    publish(version, archive, signature, url);
  }
  // Signed as the release host's 0.1.8 for this platform.
  void signed_release(const std::string& archive) {
    // Signature and trusted comment are right here, so an archive published this way gets past
    // those checks and must be refused for its content.
    release("0.1.8", archive, key_.sign(archive, "kelvo linux-x86_64 0.1.8"));
  }
  const SigningKey& key() const { return key_; }
  const ReleaseHost& host() const { return host_; }
  const fs::path& dir() const { return dir_.path(); }
};

std::string good_archive() { return tar_gz({{"kelvo", std::string(kNewBuild), {}}}); }

// Replaces the trusted comment line of a base64 signature file.
std::string with_comment(const std::string& signature_b64, std::string_view comment) {
  std::string file = unbase64(signature_b64);
  // The search starts with the line break because "untrusted comment: " in the first line also
  // contains "trusted comment: ". The + 1 then skips that break, so only the comment text changes
  // and the signature lines around it stay as they were.
  std::size_t start = file.find("\ntrusted comment: ") + 1;
  std::size_t end = file.find('\n', start);
  file.replace(start, end - start, "trusted comment: " + std::string(comment));
  return base64(file);
}

// The check has to succeed in every case; the fault comes to light only in the install. A refusal
// must leave the old content in place and no temporary folder beside it.
TEST_P(RefusedInstall, LeavesTheExecutableAsItWas) {
  GetParam().publish(*this);
  Update update = checked();
  EXPECT_THAT(Updater(settings()).download_and_install(update, {}), HasMessage(GetParam().message));
  EXPECT_EQ(read_file(exe_), kOldBuild);
  EXPECT_EQ(entries(exe_.parent_path()), 1) << "the temporary folder is gone";
}

// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedInstall,
    ::testing::Values(
        Refusal{"tampered_archive",
                [](RefusedInstall& t) {
                  std::string archive = good_archive();
                  std::string signature = t.key().sign(archive, "kelvo linux-x86_64 0.1.8");
                  // Flips one bit after signing. The size stays the same, so only the signature
                  // can reveal the change.
                  archive[archive.size() / 2] ^= 0x01;
                  t.release("0.1.8", archive, signature);
                },
                "Update signature check failed: the archive does not match its signature"},
        Refusal{"wrong_key",
                [](RefusedInstall& t) {
                  // Gets its own file names in the shared folder, so the fixture's key remains
                  // usable.
                  SigningKey other(t.dir(), "other");
                  std::string archive = good_archive();
                  t.release("0.1.8", archive, other.sign(archive, "kelvo linux-x86_64 0.1.8"));
                },
                "Update signature check failed: the signature was made with another key"},
        Refusal{"edited_trusted_comment",
                [](RefusedInstall& t) {
                  std::string archive = good_archive();
                  // Signed for 0.1.6, then relabelled as 0.1.8. The signature over the archive
                  // still fits, but the one that covers the trusted comment does not.
                  std::string signature = t.key().sign(archive, "kelvo linux-x86_64 0.1.6");
                  t.release("0.1.8", archive, with_comment(signature, "kelvo linux-x86_64 0.1.8"));
                },
                "Update signature check failed: the trusted comment does not match its signature"},
        Refusal{"downgrade_replayed_as_newer",
                [](RefusedInstall& t) {
                  // Everything is genuinely signed for 0.1.6, and only the manifest claims 0.1.8.
                  // Comparing the signed comment with the offered version is what stops an old
                  // release from returning as a new one.
                  std::string old_release = tar_gz({{"kelvo", "#!/bin/sh\necho 0.1.6\n", {}}});
                  t.release("0.1.8", old_release, t.key().sign(old_release, "kelvo linux-x86_64 0.1.6"));
                },
                "Update signature check failed: the trusted comment does not name kelvo linux-x86_64 0.1.8"},
        Refusal{"other_platform",
                [](RefusedInstall& t) {
                  // The right version for another architecture: the platform in the trusted
                  // comment has to match too.
                  std::string archive = good_archive();
                  t.release("0.1.8", archive, t.key().sign(archive, "kelvo linux-aarch64 0.1.8"));
                },
                "Update signature check failed: the trusted comment does not name kelvo linux-x86_64 0.1.8"},
        Refusal{"comment_without_release",
                [](RefusedInstall& t) {
                  // A valid signature whose comment names no release is refused, because nothing
                  // then ties the archive to the offered version.
                  std::string archive = good_archive();
                  t.release("0.1.8", archive, t.key().sign(archive, "timestamp:1765000000"));
                },
                "Update signature check failed: the trusted comment does not name kelvo linux-x86_64 0.1.8"},
        Refusal{"malformed_signature",
                [](RefusedInstall& t) { t.release("0.1.8", good_archive(), base64("not a signature")); },
                "Update signature check failed: the signature is malformed"},
        Refusal{"http_archive_address",
                [](RefusedInstall& t) {
                  std::string archive = good_archive();
                  // The check accepts this manifest, since it does not judge the archive address;
                  // the scheme is refused at install time.
                  t.release("0.1.8", archive, t.key().sign(archive, "kelvo linux-x86_64 0.1.8"),
                            "http://127.0.0.1:9/download/kelvo.tar.gz");
                },
                "Update archive address must be an https address"},
        Refusal{"archive_missing",
                [](RefusedInstall& t) {
                  // No route exists for the address in the manifest, so the host answers 404.
                  std::string archive = good_archive();
                  t.release("0.1.8", archive, t.key().sign(archive, "kelvo linux-x86_64 0.1.8"),
                            t.host().url("/download/withdrawn.tar.gz"));
                },
                "Update download failed: 404 Not Found"},
        Refusal{"path_escaping_member",
                [](RefusedInstall& t) {
                  // The good member comes first, so having found the executable must not be
                  // enough: a later bad member still has to refuse the whole archive.
                  std::string archive =
                      tar_gz({{"kelvo", std::string(kNewBuild), {}}, {"../kelvo", "#!/bin/sh\necho escaped\n", {}}});
                  t.signed_release(archive);
                },
                "Update archive member escapes its folder: ../kelvo"},
        Refusal{"absolute_member",
                [](RefusedInstall& t) {
                  std::string archive = tar_gz({{"/tmp/kelvo", std::string(kNewBuild), {}}});
                  t.signed_release(archive);
                },
                "Update archive member escapes its folder: /tmp/kelvo"},
        Refusal{"member_is_a_link",
                [](RefusedInstall& t) {
                  // The third field makes the member a symbolic link with the expected name.
                  // Installing it would put a link to another program in place of the executable.
                  std::string archive = tar_gz({{"kelvo", {}, "/bin/sh"}});
                  t.signed_release(archive);
                },
                "Update archive member kelvo is not a regular file"},
        Refusal{"no_executable_inside",
                [](RefusedInstall& t) {
                  std::string archive = tar_gz({{"README", "hello", {}}});
                  t.signed_release(archive);
                },
                "Update archive holds no kelvo"},
        Refusal{"sparse_member_of_huge_apparent_size",
                [](RefusedInstall& t) {
                  // 64ULL << 30 is 68719476736 bytes, 128 times the limit of 536870912, while the
                  // member holds just 4096 bytes of data. The small download passes the archive
                  // limit, so the declared size has to be checked.
                  t.signed_release(tar_gz({{"kelvo", std::string(4096, 'x'), {}, 64ULL << 30}}));
                },
                "Update archive member kelvo is larger than 536870912 bytes"},
        Refusal{"not_an_archive",
                [](RefusedInstall& t) {
                  // The signature is valid for these bytes, so they reach the unpacker, whose own
                  // error is then reported.
                  std::string bytes = "plain text, signed but no tar.gz";
                  t.signed_release(bytes);
                },
                "Update archive could not be unpacked: Unrecognized archive format"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the bridge operations ----------------------------------------------------------------

struct Answer {
  bool ok = false;
  std::string text;
  // Lets tests compare outcome and text in one step, so a right message with the wrong outcome
  // still fails.
  friend bool operator==(const Answer&, const Answer&) = default;
  friend void PrintTo(const Answer& a, std::ostream* os) { *os << (a.ok ? "ok " : "error ") << a.text; }
};

// Runs one operation and waits (bounded) for its one reply.
Answer call(const std::function<void(Operations::Reply)>& operation) {
  // std::function needs a callable that can be copied, and a promise cannot be, so it is shared.
  // Sharing also keeps it alive for a reply that arrives after the wait below has given up. A
  // second reply would throw in set_value.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  operation([promise](bool ok, std::string text) { promise->set_value(Answer{ok, std::move(text)}); });
  // A lost reply becomes an ordinary wrong answer after 30 seconds, so the test fails instead of
  // hanging.
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return Answer{false, "no reply"};
  return future.get();
}

class OperationsTest : public UpdaterTest {
 protected:
  // Copies the list under the lock, so a test can inspect it while an operation may still be
  // adding events.
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
  // Last, so its calls have finished before what they report into goes.
  Operations ops_{Updater(settings()), [this](std::string event, std::string payload) {
                    std::lock_guard lock(mutex_);
                    events_.emplace_back(std::move(event), std::move(payload));
                  }};
};

TEST_F(OperationsTest, CheckAnswersNullTheReleaseOrTheError) {
  // Nothing is published yet, so the first check meets a 404. The later calls use the same `ops_`,
  // so an error must not spoil the next check.
  EXPECT_EQ(call([&](auto reply) { ops_.check(reply); }),
            (Answer{false, "Release manifest request failed: 404 Not Found"}));
  host_.serve(std::string(kManifestPath), 200, R"({"version": "0.1.7", "url": "https://h/a", "signature": "s"})");
  // No update is a success with the JSON text null, which keeps it apart from a failed check.
  EXPECT_EQ(call([&](auto reply) { ops_.check(reply); }), (Answer{true, "null"}));
  host_.serve(std::string(kManifestPath), 200, R"({"version": "0.1.8", "url": "https://h/a", "signature": "s"})");
  // Fields missing from the manifest appear as null in the reply instead of being left out.
  EXPECT_EQ(call([&](auto reply) { ops_.check(reply); }),
            (Answer{true, R"({"version":"0.1.8","notes":null,"pub_date":null})"}));
}

TEST_F(OperationsTest, InstallsTheCheckedReleaseWithProgress) {
  publish_good();
  ASSERT_TRUE(call([&](auto reply) { ops_.check(reply); }).ok);
  EXPECT_EQ(call([&](auto reply) { ops_.download_and_install(reply); }), (Answer{true, "null"}));
  EXPECT_EQ(read_file(exe_), kNewBuild);
  std::string size = std::to_string(tar_gz({{"kelvo", std::string(kNewBuild), {}}}).size());
  // Exactly one event is expected for this small archive, with both numbers equal to its size; the
  // progress reports are not passed on one by one for every piece received.
  EXPECT_THAT(events(), ::testing::ElementsAre(std::make_pair(
                            std::string(kProgressEvent), R"({"downloaded":)" + size + R"(,"total":)" + size + "}")));
}

TEST_F(OperationsTest, InstallChecksFirstWhenNothingWasChecked) {
  // No check() comes first, so the install has to fetch the manifest itself and pass on that
  // error. The three installs run on one object, so a failed one must leave it ready for the next.
  EXPECT_EQ(call([&](auto reply) { ops_.download_and_install(reply); }),
            (Answer{false, "Release manifest request failed: 404 Not Found"}));
  host_.serve(std::string(kManifestPath), 200, R"({"version": "0.1.7", "url": "https://h/a", "signature": "s"})");
  EXPECT_EQ(call([&](auto reply) { ops_.download_and_install(reply); }),
            (Answer{false, "No update is available to install"}));
  publish_good();
  EXPECT_EQ(call([&](auto reply) { ops_.download_and_install(reply); }), (Answer{true, "null"}));
  EXPECT_EQ(read_file(exe_), kNewBuild);
}

TEST_F(OperationsTest, OneInstallAtATime) {
  publish_good();
  // Holding the archive keeps the first install unfinished for as long as the test needs.
  host_.hold("/download/kelvo.tar.gz");
  auto first =
      std::async(std::launch::async, [&] { return call([&](auto reply) { ops_.download_and_install(reply); }); });
  // Makes sure the first install is under way before the second is tried. If this fails, the
  // destructor of `first` still waits for the task, which call() limits to 30 seconds.
  ASSERT_TRUE(host_.wait_until_held());
  EXPECT_EQ(call([&](auto reply) { ops_.download_and_install(reply); }),
            (Answer{false, "An update is already being installed"}));
  // Has to come before first.get(), since the first install cannot finish while its download is
  // held.
  host_.release();
  EXPECT_EQ(first.get(), (Answer{true, "null"}));
  EXPECT_EQ(read_file(exe_), kNewBuild);
}

TEST_F(OperationsTest, ACancelEndsTheInstallAndTheNextOneIsAccepted) {
  // Kept in a variable because the same bytes are served again after the cancel, and the signature
  // in the manifest covers exactly these.
  const std::string archive = good_archive();
  publish("0.1.8", archive, key_.sign(archive, "kelvo linux-x86_64 0.1.8"));
  ASSERT_TRUE(call([&](auto reply) { ops_.check(reply); }).ok);
  // The manifest was read before this, so the slow route affects only the download. A dripping
  // reply is cut off in the middle of its body, whereas a held one has not begun.
  host_.drip("/download/kelvo.tar.gz", 4096);
  auto first =
      std::async(std::launch::async, [&] { return call([&](auto reply) { ops_.download_and_install(reply); }); });
  ASSERT_TRUE(host_.wait_until_dripping());
  EXPECT_EQ(call([&](auto reply) { ops_.cancel(reply); }), (Answer{true, "null"}));
  // The cancelled install still gives its own reply, separate from the reply to the cancel.
  EXPECT_EQ(first.get(), (Answer{false, "Update download failed: the download was stopped"}));
  EXPECT_EQ(read_file(exe_), kOldBuild);

  // Replaces the dripping route, so the next install gets the whole archive at once.
  host_.serve("/download/kelvo.tar.gz", 200, archive);
  EXPECT_EQ(call([&](auto reply) { ops_.download_and_install(reply); }), (Answer{true, "null"}));
  EXPECT_EQ(read_file(exe_), kNewBuild);
}

TEST_F(OperationsTest, ACancelWithNothingRunningChangesNothing) {
  // A cancel with no install running must not be remembered, or it would stop the install that
  // follows.
  EXPECT_EQ(call([&](auto reply) { ops_.cancel(reply); }), (Answer{true, "null"}));
  publish_good();
  EXPECT_EQ(call([&](auto reply) { ops_.download_and_install(reply); }), (Answer{true, "null"}));
  EXPECT_EQ(read_file(exe_), kNewBuild);
}

TEST_F(OperationsTest, ACancelStopsTheCheckAnInstallBeginsWith) {
  // Nothing was checked before, so the install begins with the manifest request, and that is where
  // the drip catches it. The manifest wording of the error shows which step was stopped.
  host_.drip(std::string(kManifestPath), 4096);
  auto first =
      std::async(std::launch::async, [&] { return call([&](auto reply) { ops_.download_and_install(reply); }); });
  ASSERT_TRUE(host_.wait_until_dripping());
  EXPECT_EQ(call([&](auto reply) { ops_.cancel(reply); }), (Answer{true, "null"}));
  EXPECT_EQ(first.get(), (Answer{false, "Release manifest request failed: the download was stopped"}));
}

TEST_F(UpdaterTest, ClosingStopsADownloadInFlight) {
  publish_good();
  host_.hold("/download/kelvo.tar.gz");
  // Held by pointer so that the test can destroy it in the middle of a download; the `ops_` of
  // OperationsTest lives until the fixture ends.
  auto ops = std::make_unique<Operations>(Updater(settings()), [](std::string, std::string) {});
  auto promise = std::make_shared<std::promise<Answer>>();
  ops->download_and_install([promise](bool ok, std::string text) { promise->set_value(Answer{ok, std::move(text)}); });
  ASSERT_TRUE(host_.wait_until_held());
  // The host still holds the request here, so the download can only end because the object is
  // closing. Its destructor must stop the transfer and deliver the reply before it returns.
  ops.reset();
  auto answer = promise->get_future();
  // A wait of zero seconds only looks whether the reply is already there; a longer wait would also
  // accept one that came after the destructor.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "replied before closing ended";
  EXPECT_EQ(answer.get(), (Answer{false, "Update download failed: the download was stopped"}));
  EXPECT_EQ(read_file(exe_), kOldBuild);
}

}  // namespace
}  // namespace app_lib::updater
