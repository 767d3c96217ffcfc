// commands/project_files.h - the project folder's files as the editor's canvas loads them
// (page images, fonts, media), read-only, through the shell's second address scheme.
//
//   ProjectFileAnswer a = serve_project_file(state, "GET", "blog/images/cat.png");
//   // a.status 200, a.content_type "image/png", a.body the file's bytes
//
// Only GET, only while someone is signed in and a folder is chosen, only regular files
// beneath the folder (support::ConfinedFolder: links that lead out, "..", absolute paths and
// NULs are refused), never a folder listing. A lower-cased key (as rendered pages carry
// paths) reaches the folder's real names under the index's letter-case rule. Every refusal
// that concerns a path answers 404 alike, so a page learns nothing of what lies outside.
//
// Threads: any; one read of current_folder, no lock held while the file is read.
#pragma once

#include <string>
#include <string_view>

#include "core/app_state.h"

namespace app_lib::commands {

using core::AppState;

struct ProjectFileAnswer {
  int status = 0;
  std::string_view reason;  // "OK", "Not Found", ...
  std::string content_type;
  std::string body;

  bool operator==(const ProjectFileAnswer&) const = default;
};

// The scheme and host under which the shell serves the folder: kelvo-project://files/<path>.
inline constexpr std::string_view kProjectScheme = "kelvo-project";

// serve_project_file() - `path` is the address's path, already percent-decoded, with or
// without its leading "/". 405 for another method, 403 while signed out or without a folder,
// 404 for anything that is not a readable regular file beneath the folder (DEBUG "Project
// file not served: {}: {}" with the path and the reason), else 200 with the bytes.
ProjectFileAnswer serve_project_file(const AppState& state, std::string_view method, std::string_view path);

// content_type_for() - the type a browser needs to draw a file of the page, by its extension
// (letter case ignored); "application/octet-stream" for anything else.
std::string_view content_type_for(std::string_view path);

}  // namespace app_lib::commands
