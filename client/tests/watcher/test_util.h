// Helpers of the watcher tests: the kernel's view of our inotify descriptors and threads.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/test_support.h"

namespace kelvo_client::watcher::testutil {

namespace fs = std::filesystem;

using test_support::TempDir;
using test_support::write_file;

// A file with a short text; most watcher cases care only that it exists.
inline void write_file(const fs::path& p) { test_support::write_file(p, "hi\n"); }

// What /proc says of this process's inotify instances.
struct InotifyUsage {
  int instances = 0;
  int watches = 0;
};

inline InotifyUsage inotify_usage() {
  InotifyUsage u;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(entry.path(), ec);
    if (ec || target != "anon_inode:inotify") continue;
    ++u.instances;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    for (std::string line; std::getline(info, line);) {
      if (line.starts_with("inotify wd:")) ++u.watches;
    }
  }
  return u;
}

inline int thread_count() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace kelvo_client::watcher::testutil
