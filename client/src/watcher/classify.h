// watcher/classify.h - classification with the metadata read injected (module-private).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>

#include "watcher/watcher.h"

namespace kelvo_client::watcher::detail {

// What a metadata read (links followed) found: whether the entry is a folder, or errno.
using StatResult = std::expected<bool, int>;
using StatFn = std::function<StatResult(const std::filesystem::path&)>;

// stat(2), links followed.
StatResult stat_follow(const std::filesystem::path& path);

// True when a component of `path` below `project_root` begins with ".".
bool is_hidden_below(const std::filesystem::path& path, const std::filesystem::path& project_root);

// classify_event() with the metadata read replaced. `seen_as_dir` is what the notifier
// last said of the entry; it decides the kind only when the entry exists but cannot be
// examined.
std::optional<WatchEvent> classify_with(std::filesystem::path path, const std::filesystem::path& project_root,
                                        const StatFn& stat, bool seen_as_dir);

}  // namespace kelvo_client::watcher::detail
