#include "shell/switches.h"

#include <cstdlib>
#include <string_view>

namespace app_lib::shell {

namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

TestSwitches TestSwitches::from_env() {
  TestSwitches s;
  // What users run cannot be driven from outside nor answer for them.
  if (KELVO_RELEASE != 0) return s;
  s.automation = env("KELVO_AUTOMATION") == "1";
  // The hooks answer for the user, so they only exist in a session a test drives.
  if (s.automation) {
    s.test_folder = env("KELVO_TEST_FOLDER");
    s.test_opened = env("KELVO_TEST_OPENED");
  }
  return s;
}

}  // namespace app_lib::shell
