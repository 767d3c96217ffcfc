// The bridge's surface held together: everything the shell serves is granted, and every name
// the interface calls is served. A name the interface calls that the window refuses works in
// every test with a fake bridge and fails only in the real window. (The permission set grants
// the framework's whole default set; what of it is not served answers "not found".)
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "dispatch/command_table.h"
#include "dispatch/operation_table.h"
#include "shell/app_context.h"
#include "shell/permissions.h"

namespace app_lib::shell {
namespace {

namespace fs = std::filesystem;

std::set<std::string> served_operations() {
  std::set<std::string> names;
  for (const auto& entry : dispatch::operation_table()) names.emplace(entry.name);
  return names;
}

std::set<std::string> granted_operations() {
  auto ctx = build_app_context();
  if (!ctx) return {};
  return {ctx->capability.permissions.begin(), ctx->capability.permissions.end()};
}

bool served(const std::string& name) {
  if (is_framework_operation(name)) return dispatch::find_operation(name) != nullptr;
  return dispatch::find_command(dispatch::command_table(), name) != nullptr;
}

// Every name given as the first argument of invoke(...) or invoke<T>(...) in the interface's
// sources, with the file it was found in.
std::map<std::string, std::string> names_the_interface_calls() {
  static const std::regex call(R"re(\binvoke\s*(?:<[^"]*?>)?\(\s*"([^"]+)")re");
  std::map<std::string, std::string> found;
  fs::path root = fs::path(KELVO_SOURCE_DIR) / "ui" / "src";
  for (const auto& file : fs::recursive_directory_iterator(root)) {
    std::string ext = file.path().extension().string();
    if (!file.is_regular_file() || (ext != ".ts" && ext != ".tsx")) continue;
    std::ifstream in(file.path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) {
      found.emplace((*it)[1].str(), fs::relative(file.path(), root).string());
    }
  }
  return found;
}

TEST(BridgeContractTest, EveryServedOperationIsGranted) {
  std::set<std::string> granted = granted_operations();
  ASSERT_FALSE(granted.empty());
  for (const std::string& name : served_operations()) {
    EXPECT_TRUE(granted.contains(name)) << name << " is served but the window may not call it";
  }
}

TEST(BridgeContractTest, EveryNameTheInterfaceCallsIsServedAndGranted) {
  auto called = names_the_interface_calls();
  // The interface wraps every command it uses; far fewer would mean the search went blind.
  ASSERT_GE(called.size(), 40u);
  std::set<std::string> granted = granted_operations();
  for (const auto& [name, file] : called) {
    EXPECT_TRUE(served(name)) << file << " calls " << name << ", which the native side does not serve";
    if (is_framework_operation(name)) {
      EXPECT_TRUE(granted.contains(name)) << file << " calls " << name << ", which the window may not call";
    }
  }
}

// The permission check tells an operation from a command by its ".": a command with one
// would need a grant, an operation without one would skip the check.
TEST(BridgeContractTest, OperationsAndCommandsAreToldApartByName) {
  std::set<std::string> seen;
  for (const auto& entry : dispatch::operation_table()) {
    EXPECT_TRUE(is_framework_operation(entry.name)) << entry.name;
    EXPECT_NE(entry.serve, nullptr) << entry.name;
    EXPECT_TRUE(seen.emplace(entry.name).second) << entry.name << " listed twice";
  }
  for (const auto& entry : dispatch::command_table()) {
    EXPECT_FALSE(is_framework_operation(entry.name)) << entry.name;
    EXPECT_TRUE(seen.emplace(entry.name).second) << entry.name << " listed twice";
  }
}

}  // namespace
}  // namespace app_lib::shell
