/*
 * Lays out settings and, if asked, stored credentials in a scratch folder, then starts the
 * application state and a dispatcher on top of them. Commands enter through the dispatcher, whose
 * callback fulfils a promise; tests read the matching future, either directly or through the
 * blocking call with a time limit. The files must be written before the state is created. Set-up
 * failures are recorded as test failures, not thrown.
 */
#include "common/app_harness.h"

#include <fmt/format.h>

#include "config/config.h"
#include "support/json.h"

namespace app_lib::dispatch {

// Sits in the namespace of Answer so that GoogleTest finds it by argument-dependent lookup. The
// text is printed quoted and escaped, which keeps blanks and empty answers visible.
void PrintTo(const Answer& answer, std::ostream* os) {
  *os << (answer.ok ? "Answer{ok, " : "Answer{error, ") << ::testing::PrintToString(answer.text) << "}";
}

}  // namespace app_lib::dispatch

namespace app_lib::testing {

using kelvo_client::config::Config;

AppHarness::AppHarness(HarnessOptions options)
    : config_home_("XDG_CONFIG_HOME", (scratch_.path() / "config").string()),
      data_home_("XDG_DATA_HOME", (scratch_.path() / "data").string()),
      folder_(scratch_.path() / "site") {
  fs::create_directories(folder_);

  Config settings = Config::defaults();
  settings.api_base_url = service_.base_url();
  if (options.with_folder) settings.root_folder = folder_;
  settings.show_debug_logs = options.show_debug_logs;
  if (auto saved = settings.save(); !saved) ADD_FAILURE() << "settings not saved: " << saved.error().full();

  if (options.signed_in) {
    const kelvo::standin::IssuedTokens tokens = service_.create_account(kEmail, kPassword);
    auto saved = kelvo_client::test_support::stored_session(kEmail, tokens).save(credentials_file());
    if (!saved) ADD_FAILURE() << "credentials not saved: " << saved.error().full();
  }

  auto state = core::AppState::create(options.timing);
  // ADD_FAILURE does not stop the test, so the body still runs with state_ and dispatcher_ null.
  // invoke() then answers with a failure, but state() must not be called.
  if (!state) {
    ADD_FAILURE() << "application state not built: " << state.error().full();
    return;
  }
  state_ = std::move(*state);
  dispatcher_ = std::make_unique<dispatch::Dispatcher>(state_, options.table);
}

AppHarness::~AppHarness() {
  // The dispatcher goes first, while the hook is still set, because running calls may still send
  // requests that reach it.
  dispatcher_.reset();
  on_request(nullptr);
}

fs::path AppHarness::config_file() const { return scratch_.path() / "config" / "kelvo-client" / "config.json"; }
fs::path AppHarness::credentials_file() const { return scratch_.path() / "data" / "kelvo-client" / "credentials.json"; }
fs::path AppHarness::index_file() const { return scratch_.path() / "data" / "kelvo-client" / "index.db"; }

std::shared_future<Answer> AppHarness::invoke_async(std::string_view name, std::string_view args_json) {
  // Shared with the callback, so the promise outlives this function and a caller that stopped
  // waiting.
  auto promise = std::make_shared<std::promise<Answer>>();
  std::shared_future<Answer> answer = promise->get_future().share();
  if (!dispatcher_) {
    promise->set_value(Answer::failure("no dispatcher: the application state was not built"));
    return answer;
  }
  dispatcher_->invoke(std::string(name), std::string(args_json), [promise](bool ok, std::string text) {
    promise->set_value(Answer{ok, std::move(text)});
  });
  return answer;
}

Answer AppHarness::invoke(std::string_view name, std::string_view args_json, std::chrono::milliseconds limit) {
  std::shared_future<Answer> answer = invoke_async(name, args_json);
  // A timeout does not cancel the call; it may still finish later and fulfil its promise.
  if (answer.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << name << " gave no answer within " << limit.count() << " ms";
    return Answer::failure(fmt::format("no answer within {} ms", limit.count()));
  }
  return answer.get();
}

std::vector<std::string> AppHarness::messages(Level level, std::string_view target) const {
  return logs_.messages(level, target);
}

std::string quoted(std::string_view text) {
  auto written = kelvo_client::support::json::to_string(std::string(text));
  return written ? *written : std::string("<not UTF-8>");
}

}  // namespace app_lib::testing
