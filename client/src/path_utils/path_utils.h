// path_utils/path_utils.h - the two text forms in which the client names a file.
//
//   normalize_relative_path("Docs\\Guide.MD")  -> "docs/guide.md"   (index key)
//   normalize_api_path("Docs\\Guide.MD")       -> "/docs/guide.md"  (service path)
//
// An index key uses "/" only, has no leading "/" and is lower-cased with the full Unicode
// mapping (root locale), so its length in bytes may differ from the input's. Empty, "." and
// ".." segments are kept as they are. Two paths that differ only in letter case share a key.
//
// Pure functions: no state, never fail, callable from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo_client::path_utils {

// The index key of a path relative to the project folder: backslashes become "/", the
// whole leading run of "/" goes, then the text is lower-cased. Bytes that are not UTF-8
// become U+FFFD.
std::string normalize_relative_path(std::string_view path);

// The same for a file-system path; bytes that are not UTF-8 become U+FFFD first, so two
// different raw names can share a key.
std::string normalize_relative_pathbuf(const std::filesystem::path& path);

// The service path: "/" followed by the index key.
std::string normalize_api_path(std::string_view path);

// `path` without the leading components of `root`, compared component by component as
// written ("." and empty components ignored; links, ".." and letter case not resolved);
// none when the path is not under the root. The root itself gives the empty path.
std::optional<std::filesystem::path> relative_to_root(const std::filesystem::path& path,
                                                      const std::filesystem::path& root);

// Full Unicode lower-casing (root locale) of UTF-8 text; the building block of the key.
std::string lowercase(std::string_view text);

}  // namespace kelvo_client::path_utils
