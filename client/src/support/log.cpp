/*
 * Parses directive text into a Filter, keeps the current one in a process-wide Registry and writes
 * the events that pass to standard output. A log call asks enabled() first, so an unwanted event
 * is never formatted; emit() then escapes the message, hands it to the live captures and applies
 * the filter again, since a capture opens the first check to everything. The filter and the
 * capture list share one reader/writer lock: emit() holds it shared, changes hold it exclusively.
 * Each capture guards its own lines with a second mutex, which emit() takes inside the first.
 */
#include "support/log.h"

#include <fmt/chrono.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <shared_mutex>

#include "support/debug.h"

namespace kelvo_client::support::log {
namespace {

std::string trim(std::string_view s) {
  auto begin = s.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  auto end = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(begin, end - begin + 1));
}

std::optional<Level> parse_level(std::string_view s) {
  std::string lower;
  for (char c : s) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "off" || lower == "0") return Level::Off;
  if (lower == "error" || lower == "1") return Level::Error;
  if (lower == "warn" || lower == "2") return Level::Warn;
  if (lower == "info" || lower == "3") return Level::Info;
  if (lower == "debug" || lower == "4") return Level::Debug;
  if (lower == "trace" || lower == "5") return Level::Trace;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    // The cast is needed because std::isalnum is undefined for negative values, which bytes from
    // 0x80 up become where char is signed.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

// A directive target covers the target itself and every module below it.
bool covers(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  // What remains must start a new path segment: "a::sync" covers "a::sync::x" but not "a::syncer",
  // where "er" is left over.
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

struct Registry {
  std::shared_mutex mutex;
  Filter filter = Filter::from_directives("");
  std::vector<CaptureLogs*> captures;
  // Follows the size of captures, so that enabled() can test for a live capture without taking the
  // lock.
  std::atomic<int> capture_count{0};
  std::shared_ptr<spdlog::logger> out = [] {
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    auto logger = std::make_shared<spdlog::logger>("kelvo", sink);
    // emit() builds the whole line, time and level included, so the logger must add no prefix of
    // its own.
    logger->set_pattern("%v");
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    return logger;
  }();
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: threads may log during exit
  return *r;
}

std::string timestamp() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::floor<std::chrono::seconds>(now);
  // secs is rounded down, so the remainder is 0 to 999999 and fits the six padded digits: 345
  // prints as "000345".
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z", fmt::gmtime(std::chrono::system_clock::to_time_t(secs)), micros);
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Off: return "OFF";
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

// For "a=debug,a::b=warn,a=error" the third directive removes the first, and the sort leaves
// a::b=warn ahead of a=error.
Filter Filter::from_directives(std::string_view value, std::vector<std::string>* rejected) {
  Filter f;
  std::size_t start = 0;
  // With a trailing comma start equals the size once more; that empty piece is skipped and start
  // then moves past the end.
  while (start <= value.size()) {
    std::size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    std::string d = trim(value.substr(start, comma - start));
    start = comma + 1;
    if (d.empty()) continue;
    auto eq = d.find('=');
    if (eq == std::string::npos) {
      // A bare level is replaced by info below; a bare target enables everything for it.
      if (parse_level(d)) continue;
      if (valid_target(d)) {
        f.targeted_.push_back({d, Level::Trace});
        continue;
      }
      if (rejected) rejected->push_back(d);
      continue;
    }
    std::string target = trim(std::string_view(d).substr(0, eq));
    auto level = parse_level(trim(std::string_view(d).substr(eq + 1)));
    // The split is at the first '=', so "a=b=info" is rejected for its level "b=info", and "=info"
    // for its empty target.
    if (!level || !valid_target(target)) {
      if (rejected) rejected->push_back(d);
      continue;
    }
    // A later directive for the same target replaces the earlier one.
    std::erase_if(f.targeted_, [&](const Directive& x) { return x.target == target; });
    f.targeted_.push_back({target, *level});
  }
  // enabled() stops at the first directive that covers the target, so longer targets must come
  // first.
  std::stable_sort(f.targeted_.begin(), f.targeted_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  f.bare_ = Level::Info;
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  for (const Directive& d : targeted_) {
    // Higher levels are more verbose. The first match decides even when it refuses: with
    // "a=debug,a::b=error" a debug event from a::b::c is dropped.
    if (covers(d.target, target)) return level <= d.level;
  }
  return level <= bare_;
}

void init_from_env() {
  const char* value = std::getenv("SPDLOG_LEVEL");
  std::vector<std::string> rejected;
  Filter f = Filter::from_directives(value ? value : "", &rejected);
  for (const auto& d : rejected) std::fprintf(stderr, "ignoring invalid log directive '%s'\n", d.c_str());
  set_filter(std::move(f));
}

void set_filter(Filter filter) {
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  r.filter = std::move(filter);
}

bool enabled(Level level, std::string_view target) {
  Registry& r = registry();
  // Relaxed order is enough because the count only opens the way to emit(), which reads the list
  // itself under the lock.
  if (r.capture_count.load(std::memory_order_relaxed) > 0) return true;
  std::shared_lock lock(r.mutex);
  return r.filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string message) {
  // Paths and names come from pages, the service and the folder as given: a line break in
  // one must not start a line that passes for one of ours.
  message = escape_controls(message);
  Registry& r = registry();
  // Held until the line is written, so no capture can be unregistered while its record() runs
  // here. Other threads may emit at the same time.
  std::shared_lock lock(r.mutex);
  for (CaptureLogs* c : r.captures) c->record(Line{level, std::string(target), message});
  if (!r.filter.enabled(level, target)) return;
  // spdlog's info level is used for every event; the real level appears only in the text. The
  // message is an argument, so braces in it are not read as format fields.
  r.out->info("{} {:>5} {}: {}", timestamp(), level_name(level), target, message);
}

CaptureLogs::CaptureLogs() {
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  r.captures.push_back(this);
  r.capture_count++;
}

CaptureLogs::~CaptureLogs() {
  Registry& r = registry();
  // Waits for running emit() calls to finish, so none of them still uses this object when its
  // members are destroyed.
  std::unique_lock lock(r.mutex);
  std::erase(r.captures, this);
  r.capture_count--;
}

void CaptureLogs::record(Line line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
}

std::vector<Line> CaptureLogs::lines() const {
  std::lock_guard lock(mutex_);
  // The copy is made under the lock, so the caller can walk it while other threads keep logging.
  return lines_;
}

std::vector<std::string> CaptureLogs::messages(Level level, std::optional<std::string_view> target) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const Line& l : lines_) {
    // Targets must match exactly, unlike in the filter: "a" does not select messages from "a::b".
    if (l.level == level && (!target || l.target == *target)) out.push_back(l.message);
  }
  return out;
}

// Compares the whole message, which emit() recorded after escaping, so control characters must be
// given in their escaped form.
bool CaptureLogs::contains(Level level, std::string_view message) const {
  std::lock_guard lock(mutex_);
  return std::any_of(lines_.begin(), lines_.end(),
                     [&](const Line& l) { return l.level == level && l.message == message; });
}

bool CaptureLogs::any_contains(std::string_view fragment) const {
  std::lock_guard lock(mutex_);
  return std::any_of(lines_.begin(), lines_.end(),
                     [&](const Line& l) { return l.message.find(fragment) != std::string::npos; });
}

void CaptureLogs::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

}  // namespace kelvo_client::support::log
