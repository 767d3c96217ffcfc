// dispatch/command_table.h - the one table of the interface's 44 commands.
//
// Adding a command: write its body as one function in its group's file under
// app/src/commands (declared in the group's header), and give it an entry in
// command_table.cpp with the one-line handler that names its argument keys (see
// dispatch/call.h); the build then adds its name to the interface's list.
//
// Names are matched exactly and case-sensitively; only names of 5 to 23 characters can
// match.
#pragma once

#include <span>
#include <string_view>

#include "dispatch/call.h"

namespace app_lib::dispatch {

inline constexpr std::size_t kMinNameLength = 5;
inline constexpr std::size_t kMaxNameLength = 23;

// The application's table, fixed at build time.
std::span<const CommandEntry> command_table();

// find_command() - the built entry named exactly `name`, or nullptr: a name outside 5 to 23
// characters, a name not in `table`, or an entry not built yet.
const CommandEntry* find_command(std::span<const CommandEntry> table, std::string_view name);

}  // namespace app_lib::dispatch
