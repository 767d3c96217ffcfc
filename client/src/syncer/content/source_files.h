// syncer/content/source_files.h - which files are forwarded sources, their hash, and reading them.
//
//   if (is_forward_sync_source(path)) { KELVO_TRY_ASSIGN(auto text, read_source_text(path)); }
//   hash_content(text)  -> 64 lower-case hex digits, as the file index writes them
//
// Pure or file-reading functions; no state, callable from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"

namespace kelvo_client::syncer {

// is_forward_sync_source() - true when the last component's extension (the text after its
// last ".", none for a name whose only "." leads it) is "md" or "txt" in any ASCII case.
// README.MD and notes.Txt qualify; page.markdown, a.md.bak and .md do not.
bool is_forward_sync_source(const std::filesystem::path& path);

// hash_content() - SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string hash_content(std::string_view bytes);

// read_source_text() - the whole file as UTF-8 text. Fails with the operating system's
// error ("No such file or directory (os error 2)", "Is a directory (os error 21)") or with
// "File content is not valid UTF-8"; no context of its own.
support::Result<std::string> read_source_text(const std::filesystem::path& path);

// relative_to_root() - `path` without the leading components of `root`, compared component
// by component ("." and empty components ignored); none when the path is not under the
// root. The root itself gives the empty path.
std::optional<std::filesystem::path> relative_to_root(const std::filesystem::path& path,
                                                      const std::filesystem::path& root);

}  // namespace kelvo_client::syncer
