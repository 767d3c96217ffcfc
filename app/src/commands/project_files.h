// commands/project_files.h - the project folder's files as the editor's canvas loads them
// (page images, fonts, media), read-only, through the shell's second address scheme.
//
//   ProjectFileAnswer a = serve_project_file(state, "GET", "blog/images/cat.png", "bytes=0-");
//   // a.status 206, a.content_type "image/png", a.file open, a.offset 0, a.length its size
//
// Only GET, only while someone is signed in and a folder is chosen, only regular files
// beneath the folder (support::ConfinedFolder: links that lead out, "..", absolute paths and
// NULs are refused), never a folder listing. A lower-cased key (as rendered pages carry
// paths) reaches the folder's real names under the index's letter-case rule. Every refusal
// that concerns a path answers 404 alike, so a page learns nothing of what lies outside.
//
// The file is answered open, never read here: its bytes are streamed to the page from the
// descriptor the confined walk opened, so a large video costs no memory for its size.
//
// Threads: any; one read of current_folder, no lock held.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/app_state.h"
#include "support/files.h"

namespace app_lib::commands {

using core::AppState;

struct ProjectFileAnswer {
  int status = 0;
  std::string_view reason;  // "OK", "Partial Content", "Not Found", ...
  std::string content_type;
  // 200 and 206: the file opened beneath the folder and the bytes of it that are the body
  // (`length` bytes from `offset`); otherwise none and the body is empty.
  kelvo_client::support::UniqueFd file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  // 206: "bytes FIRST-LAST/SIZE"; 416: "bytes */SIZE"; otherwise empty.
  std::string content_range;
};

// What a Range header asks of a file of `size` bytes.
struct ByteRange {
  enum class Kind : std::uint8_t { Whole, Part, Unsatisfiable };
  Kind kind = Kind::Whole;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  bool operator==(const ByteRange&) const = default;
};

// byte_range() - one range of the header's "bytes=" unit: "A-B", "A-" or "-N" (the last N
// bytes), B and N clamped to the file. Whole (offset 0, length size) for no header, another
// unit, several ranges or anything malformed: a server may ignore a Range it does not take.
// Unsatisfiable when the range starts at or past the end, or asks for the last 0 bytes.
ByteRange byte_range(std::string_view header, std::uint64_t size);

// The scheme and host under which the shell serves the folder: kelvo-project://files/<path>.
inline constexpr std::string_view kProjectScheme = "kelvo-project";

// serve_project_file() - `path` is the address's path, already percent-decoded, with or
// without its leading "/"; `range` the request's Range header, empty when none. 405 for
// another method, 403 while signed out or without a folder, 404 for anything that is not a
// readable regular file beneath the folder (DEBUG "Project file not served: {}: {}" with
// the path and the reason); else the open file: 200 with all of it, 206 with the range
// asked for, or 416 (no file) for a range that lies past its end.
ProjectFileAnswer serve_project_file(const AppState& state, std::string_view method, std::string_view path,
                                     std::string_view range = {});

// content_type_for() - the type a browser needs to draw a file of the page, by its extension
// (letter case ignored); "application/octet-stream" for anything else.
std::string_view content_type_for(std::string_view path);

}  // namespace app_lib::commands
