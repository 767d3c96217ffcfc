/*
 * Runs the permission check against the capability the application itself builds, so a change to
 * its grants shows up here. Each case pairs an operation name with a caller and expects either no
 * value, meaning the call may go on, or the exact refusal text. Separate tests cover the size of
 * the built set, the error for a set that lacks a field, and the cutting of a URI down to the form
 * used in a caller's origin.
 */
#include "shell/permissions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shell/app_context.h"
#include "support/testing.h"

namespace app_lib::shell {
namespace {

using kelvo_client::support::testing::HasFullMessage;
using kelvo_client::support::testing::IsOk;

// The refused callers below each differ from this one in exactly one field (window, main frame or
// origin), so a refusal can be pinned to that field.
const Caller kApp{"main", true, "kelvo://app"};

struct CheckCase {
  // Becomes part of the GoogleTest name, so it must be unique and hold only letters, digits and
  // underscores.
  std::string name;
  std::string operation;
  Caller caller;
  std::optional<std::string> refusal;
};

class PermissionCheckTest : public ::testing::TestWithParam<CheckCase> {
 protected:
  // The set compiled into the application.
  static const Capability& capability() {
    // Initialised on the first call and kept for the process, so the context is built once for all
    // cases.
    static const Capability c = build_app_context()->capability;
    return c;
  }
};

TEST_P(PermissionCheckTest, GrantsOnlyListedOperationsToTheAppPage) {
  const CheckCase& c = GetParam();
  EXPECT_EQ(check(capability(), c.operation, c.caller), c.refusal);
}

// An own command such as login passes for the page without a grant, but the caller still counts:
// from a subframe it is refused with the same text as a missing grant, so the message does not
// tell which rule failed.
INSTANTIATE_TEST_SUITE_P(
    Calls, PermissionCheckTest,
    ::testing::Values(
        CheckCase{"folder_picker_granted", "dialog.open", kApp, std::nullopt},
        CheckCase{"open_url_granted", "opener.open_url", kApp, std::nullopt},
        CheckCase{"update_check_granted", "updater.check", kApp, std::nullopt},
        CheckCase{"update_cancel_granted", "updater.cancel", kApp, std::nullopt},
        CheckCase{"event_listen_granted", "event.listen", kApp, std::nullopt},
        CheckCase{"app_version_granted", "app.version", kApp, std::nullopt},
        CheckCase{"home_folder_granted", "path.home_dir", kApp, std::nullopt},
        CheckCase{"window_setter_not_granted", "window.set_title", kApp, "Command window.set_title not allowed by ACL"},
        CheckCase{"window_show_not_granted", "window.show", kApp, "Command window.show not allowed by ACL"},
        CheckCase{"logging_not_granted", "log.log", kApp, "Command log.log not allowed by ACL"},
        CheckCase{"running_programs_not_granted", "opener.spawn", kApp, "Command opener.spawn not allowed by ACL"},
        CheckCase{"file_system_does_not_exist", "fs.read_file", kApp, "Command fs.read_file not allowed by ACL"},
        CheckCase{"name_is_exact", "Dialog.open", kApp, "Command Dialog.open not allowed by ACL"},
        CheckCase{"own_command_needs_no_grant", "login", kApp, std::nullopt},
        CheckCase{"subframe_refused", "dialog.open", Caller{"main", false, "kelvo://app"},
                  "Command dialog.open not allowed by ACL"},
        CheckCase{"subframe_refused_own_command", "login", Caller{"main", false, "kelvo://app"},
                  "Command login not allowed by ACL"},
        CheckCase{"foreign_origin_refused", "dialog.open", Caller{"main", true, "https://evil.example"},
                  "Command dialog.open not allowed by ACL"},
        CheckCase{"foreign_origin_refused_own_command", "get_sync_status",
                  Caller{"main", true, "http://127.0.0.1:5173"}, "Command get_sync_status not allowed by ACL"},
        CheckCase{"other_app_host_refused", "app.name", Caller{"main", true, "kelvo://other"},
                  "Command app.name not allowed by ACL"},
        CheckCase{"other_window_refused", "app.name", Caller{"second", true, "kelvo://app"},
                  "Command app.name not allowed by ACL"}),
    [](const auto& info) { return info.param.name; });

// The count adds up as 98 + 1 + 1 + 1 + 2 = 103, so a grant added or removed must be matched here.
TEST(PermissionSetTest, GrantsTheCapabilityOfTheMainWindow) {
  auto ctx = build_app_context();
  ASSERT_THAT(ctx, IsOk());
  EXPECT_THAT(ctx->capability.windows, ::testing::ElementsAre("main"));
  EXPECT_EQ(ctx->capability.context, "local");
  // The framework's 98, the update cancel, the settings' service address, the home folder,
  // and the editor's unsaved flag and its quit after asking.
  EXPECT_EQ(ctx->capability.permissions.size(), 103u);
}

// Column 63 is the closing brace: a field can be called missing only once the whole object has
// been read.
TEST(PermissionSetTest, ABrokenSetIsReported) {
  EXPECT_THAT(parse_capability(R"({"identifier": "main", "windows": ["main"], "context": "local"})"),
              HasFullMessage("Failed to parse permission set: missing field `permissions` at line 1 column 63"));
}

struct OriginCase {
  std::string uri;
  std::string origin;
};

TEST(OriginTest, SchemeAndHostOnly) {
  for (const auto& c :
       {OriginCase{"kelvo://app/index.html", "kelvo://app"}, OriginCase{"kelvo://app", "kelvo://app"},
        OriginCase{"kelvo://app?x=1", "kelvo://app"}, OriginCase{"http://127.0.0.1:8787/a/b", "http://127.0.0.1:8787"},
        OriginCase{"about:blank", ""}}) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(origin_of(c.uri), c.origin);
  }
}

}  // namespace
}  // namespace app_lib::shell
