// trigger_sync through the dispatcher against the stand-in, on real folders.
#include "commands/manual_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/debug.h"
#include "sync_fixture.h"

namespace app_lib::testing {
namespace {

using ::testing::ElementsAre;
using kelvo_client::support::debug_path;

}  // namespace
}  // namespace app_lib::testing
