// schema/project_context.h - the project tree sent with a build request.
//
//   KELVO_TRY_ASSIGN(ProjectContext ctx, build_project_context_with_structure(root, user_id, &doc));
//   Result<std::string> body = support::json::to_string(ctx);
//
// The tree is built fresh from the file system on every call. Each folder becomes a Node
// with its key-form path ("/", "/docs", "/docs/api"), the names of its regular files in
// listing order (at most kMaxNodeFiles, with `file_count` set when more were cut), its
// prompt and its sub-folders. Hidden names (leading ".") are skipped with everything below
// them; so is everything the ignore rules of a given document report. A folder's prompt is
// the document's folder instructions, else the trimmed text of its "_page.txt".
//
// Runs on the calling thread with blocking file-system calls; shares nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "structure/ignore_matcher.h"
#include "structure/project_structure.h"
#include "support/error.h"
#include "support/json.h"

namespace kelvo_client::schema {

using support::Result;

// The most file names one node lists.
inline constexpr std::size_t kMaxNodeFiles = 100;

// One folder of the project tree.
struct Node {
  std::string path;
  std::vector<std::string> files;  // listing order
  std::optional<std::string> prompt;
  std::map<std::string, Node> children;     // by folder name; entry order carries no meaning
  std::optional<std::uint64_t> file_count;  // only when `files` was cut

  friend bool operator==(const Node&, const Node&) = default;

  static constexpr std::string_view kJsonName = "Node";
  static constexpr auto json_fields() {
    namespace j = support::json;
    return std::tuple{j::required("path", &Node::path), j::required("files", &Node::files),
                      j::optional("prompt", &Node::prompt).omit_when_none(), j::required("children", &Node::children),
                      j::optional("file_count", &Node::file_count).omit_when_none()};
  }
};

// The whole tree of one project: the body of a build request.
struct ProjectContext {
  std::string user_id;
  Node root;

  friend bool operator==(const ProjectContext&, const ProjectContext&) = default;

  static constexpr std::string_view kJsonName = "ProjectContext";
  static constexpr auto json_fields() {
    namespace j = support::json;
    return std::tuple{j::required("user_id", &ProjectContext::user_id), j::required("root", &ProjectContext::root)};
  }
};

// build_project_context_with_structure() - logs "Building project context for <path>",
// builds the ignore matcher of `structure` (when given; a malformed pattern fails here,
// error unchanged) and the tree from `project_dir`. Any error of the walk ends the whole
// build with that error, no context added: a folder that cannot be listed, an entry the
// listing reports as an error, a "_page.txt" that cannot be read or is not UTF-8.
Result<ProjectContext> build_project_context_with_structure(const std::filesystem::path& project_dir,
                                                            std::string_view user_id,
                                                            const structure::ProjectStructure* structure);

// build_project_context() - the same without a document: no ignore rules, prompts from
// "_page.txt" files alone.
Result<ProjectContext> build_project_context(const std::filesystem::path& project_dir, std::string_view user_id);

// build_tree() - the node of one folder (`dir` on disk, `tree_path` its key form) and
// everything below it. `structure` and `matcher` may be null.
Result<Node> build_tree(const std::filesystem::path& dir, std::string_view tree_path,
                        const structure::ProjectStructure* structure, const structure::IgnoreMatcher* matcher);

}  // namespace kelvo_client::schema
