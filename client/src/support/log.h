// support/log.h - structured log events: level, target (the module path) and one message.
//
//   log::info("kelvo_client::config", "Loaded config from {}", debug_path(p));
//
// Lines go to standard output as "<UTC time> <LEVEL> <target>: <message>", one line per event:
// the message's control characters are escaped (escape_controls() of debug.h). Which events pass
// is decided by a Filter built from the SPDLOG_LEVEL variable: directives "target=level"
// set levels for a module and everything below it (the longest matching module prefix
// wins); the level of every other target is always info. Never pass tokens, passwords or
// presigned addresses to a log call.
//
// Thread-safe: any thread may log; init_from_env/set_filter may run at any time.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_client::support::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", " WARN"-style names without padding

class Filter {
 public:
  // The filter of the logging rules: the variable's directives, then a bare info directive
  // that replaces any bare level. Directives that cannot be parsed are skipped and their
  // texts appended to `rejected` (when given).
  static Filter from_directives(std::string_view value, std::vector<std::string>* rejected = nullptr);

  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;
    Level level;
  };
  std::vector<Directive> targeted_;  // longest target first
  Level bare_ = Level::Info;
};

// Builds the filter from SPDLOG_LEVEL; each rejected directive is noted once on stderr.
void init_from_env();
void set_filter(Filter filter);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string message);

template <class... A>
void log(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (!enabled(level, target)) return;
  emit(level, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Error, target, f, std::forward<A>(args)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Warn, target, f, std::forward<A>(args)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Info, target, f, std::forward<A>(args)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Debug, target, f, std::forward<A>(args)...);
}

struct Line {
  Level level;
  std::string target;
  std::string message;
  friend bool operator==(const Line&, const Line&) = default;
};

// While alive, records every event of every level and target (the output filter does not
// apply), so tests can assert exact lines. Several may be alive at once.
class CaptureLogs {
 public:
  CaptureLogs();
  ~CaptureLogs();
  CaptureLogs(const CaptureLogs&) = delete;
  CaptureLogs& operator=(const CaptureLogs&) = delete;

  std::vector<Line> lines() const;
  // Messages of one level (and target, when given), in order.
  std::vector<std::string> messages(Level level, std::optional<std::string_view> target = std::nullopt) const;
  bool contains(Level level, std::string_view message) const;
  // True when any captured message of any level contains `fragment`.
  bool any_contains(std::string_view fragment) const;
  void clear();

  void record(Line line);

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace kelvo_client::support::log
