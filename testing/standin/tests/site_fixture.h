// The fixture site folder (tests/fixtures/site) as the stand-in receives it: its files under
// their service paths and the project tree that a build request carries.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "standin/standin.h"

namespace kelvo::standin::testing {

inline std::filesystem::path fixture_site() {
  return std::filesystem::path(KELVO_SOURCE_DIR) / "testing/standin/tests/fixtures/site";
}

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Service path ("/docs/intro.md") -> bytes of every file of the folder.
inline std::map<std::string, std::string> folder_files(const std::filesystem::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    files["/" + std::filesystem::relative(entry.path(), root).generic_string()] = read_bytes(entry.path());
  }
  return files;
}

// The project tree of a folder as the client writes it, less the files named in `left_out`
// (as the ignore rules would leave them out).
inline Json folder_tree(const std::filesystem::path& root, const std::string& path = "/",
                        const std::vector<std::string>& left_out = {}) {
  Json node = Json::object();
  node["path"] = path;
  node["files"] = Json::array();
  node["children"] = Json::object();
  std::vector<std::filesystem::directory_entry> entries(std::filesystem::directory_iterator(root),
                                                        std::filesystem::directory_iterator{});
  std::ranges::sort(entries);
  for (const auto& entry : entries) {
    std::string name = entry.path().filename().string();
    std::string child = path == "/" ? "/" + name : path + "/" + name;
    if (entry.is_directory()) {
      node["children"][name] = folder_tree(entry.path(), child, left_out);
    } else if (std::ranges::find(left_out, child) == left_out.end()) {
      node["files"].push_back(name);
    }
  }
  return node;
}

}  // namespace kelvo::standin::testing
