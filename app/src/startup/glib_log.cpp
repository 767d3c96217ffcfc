/*
 * Takes over GLib's structured log writer and passes each record to the application's log. The
 * writer picks the message and domain out of the record's fields, maps the level and target, and
 * emits only what the filter lets through.
 */
#include "startup/glib_log.h"

#include <mutex>

namespace app_lib::startup {

namespace log = kelvo_client::support::log;

namespace {

std::string_view field_text(const GLogField& field) {
  const char* value = static_cast<const char*>(field.value);
  if (value == nullptr) return {};
  // A negative length marks a nul-terminated string; otherwise the length is exact and the bytes
  // need no terminator.
  if (field.length < 0) return value;
  return std::string_view(value, static_cast<std::size_t>(field.length));
}

GLogWriterOutput write_record(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
  std::string_view domain;
  std::string_view message;
  for (gsize i = 0; i < count; ++i) {
    std::string_view key = fields[i].key;
    if (key == "MESSAGE") message = field_text(fields[i]);
    if (key == "GLIB_DOMAIN") domain = field_text(fields[i]);
  }
  log::Level level = glib_log_level(flags);
  std::string target = glib_log_target(domain);
  // The filter is asked first, so a dropped record costs no copy of its message.
  if (log::enabled(level, target)) log::emit(level, target, std::string(message));
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

log::Level glib_log_level(GLogLevelFlags flags) {
  // The most severe level bit decides; GLib sets one, but a handler may pass several.
  unsigned levels = static_cast<unsigned>(flags) & G_LOG_LEVEL_MASK;
  // Tested from the most severe down: CRITICAL (8) with WARNING (16) gives 24, which matches here
  // and becomes Error.
  if (levels & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return log::Level::Error;
  if (levels & G_LOG_LEVEL_WARNING) return log::Level::Warn;
  if (levels & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return log::Level::Info;
  return log::Level::Debug;
}

std::string glib_log_target(std::string_view domain) {
  if (domain.empty()) return "glib";
  return "glib::" + std::string(domain);
}

void route_glib_logs() {
  // A second g_log_set_writer_func() would abort the process.
  static std::once_flag installed;
  std::call_once(installed, [] { g_log_set_writer_func(write_record, nullptr, nullptr); });
}

}  // namespace app_lib::startup
