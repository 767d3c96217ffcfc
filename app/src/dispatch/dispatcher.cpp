/*
 * Turns a command name and its argument text into one reply, off the caller's thread. invoke()
 * moves its inputs into a pool task; there answer() finds the entry, parses the text and runs the
 * handler on a Call. Failures on the way become an Answer too, so the reply has one path.
 */
#include "dispatch/dispatcher.h"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "support/log.h"

namespace app_lib::dispatch {

namespace j = kelvo_client::support::json;
namespace log = kelvo_client::support::log;

Dispatcher::Dispatcher(std::shared_ptr<core::AppState> state) : Dispatcher(std::move(state), command_table()) {}

Dispatcher::Dispatcher(std::shared_ptr<core::AppState> state, std::span<const CommandEntry> table,
                       WorkerPool::Options pool)
    : state_(std::move(state)), table_(table), pool_(pool) {}

void Dispatcher::invoke(std::string name, std::string args_json, Reply reply) {
  pool_.submit([this, name = std::move(name), args = std::move(args_json), reply = std::move(reply)] {
    Answer answered = answer(name, args);
    reply(answered.ok, std::move(answered.text));
  });
}

Answer Dispatcher::answer(std::string_view name, std::string_view args_json) {
  const CommandEntry* entry = find_command(table_, name);
  if (entry == nullptr) return Answer::failure(fmt::format("Command {} not found", name));

  // Any valid JSON passes this step: `[]` still runs a command without keys, and fails only when a
  // required key is looked up.
  auto args = j::parse(args_json.empty() ? std::string_view("{}") : args_json);
  if (!args) return Answer::failure(fmt::format("invalid args for command `{}`: {}", name, args.error().message()));

  // The Call keeps references, so `args` must stay in scope until the handler returns.
  Call call(*state_, name, *args);
  // Bodies do not throw; should one, its caller still gets its one answer.
  try {
    return entry->handler(call);
  } catch (const std::exception& e) {
    log::error(kLogTarget, "Command {} threw: {}", name, e.what());
    return Answer::failure(core::CommandError::internal(e.what()));
  } catch (...) {
    log::error(kLogTarget, "Command {} threw", name);
    return Answer::failure(core::CommandError::internal("unexpected failure"));
  }
}

}  // namespace app_lib::dispatch
