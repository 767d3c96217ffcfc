/*
 * Walks a project folder depth first and builds a tree of nodes from it.
 * build_project_context_with_structure compiles the ignore rules first, then build_tree hands the
 * document and the matcher to a TreeBuilder, where build_node passes what it lists to add_entry
 * and add_folder goes back into build_node one level down. They share a stack of the enclosing
 * folders, which grows before a descent and shrinks right after it. The first error travels up
 * through the levels, and no partial tree is returned.
 */
#include "schema/project_context.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <utility>

#include "support/debug.h"
#include "support/log.h"
#include "support/utf8.h"

namespace kelvo_client::schema {

namespace fs = std::filesystem;
namespace utf8 = support::utf8;
namespace log = support::log;
using support::debug_opt;
using support::debug_path;
using support::Error;

namespace {

constexpr std::string_view kTarget = "kelvo_client::schema";
// A regular file with this exact name is left out of the node's file list, whether or not its text
// is used.
constexpr std::string_view kLegacyPromptFile = "_page.txt";

// The identity of a folder on disk, so a symbolic link back to an enclosing folder is seen.
struct FolderId {
  // Both numbers are needed, since an inode number is unique only within its device.
  dev_t dev;
  ino_t ino;
  friend bool operator==(const FolderId&, const FolderId&) = default;
};

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// `text` (valid UTF-8) without Unicode white space at either end.
std::string trim_unicode(std::string_view text) {
  // The marks start crossed, so text of nothing but white space leaves begin >= end and gives an
  // empty result. For " a b " the first hit sets begin to 1 and the last sets end to 4, which
  // keeps the inner space: "a b".
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    // The result is dereferenced unchecked, so the text must be validated beforehand, as
    // read_utf8_file does.
    auto [c, len] = *utf8::decode(text, i);
    if (!is_unicode_white_space(c)) {
      begin = std::min(begin, i);
      end = i + len;
    }
    i += len;
  }
  if (begin >= end) return {};
  return std::string(text.substr(begin, end - begin));
}

Error read_error(const fs::path& file, int err) {
  return Error(fmt::format("cannot read {}: {}", debug_path(file), std::system_category().message(err)));
}

// The whole file as UTF-8 text.
Result<std::string> read_utf8_file(const fs::path& file) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(file.c_str(), "rb"), &std::fclose);
  if (!f) return read_error(file, errno);
  std::string text;
  char buffer[8192];
  while (true) {
    std::size_t n = std::fread(buffer, 1, sizeof buffer, f.get());
    text.append(buffer, n);
    // A full buffer may have more behind it. A short count means end of file or an error, and only
    // ferror tells the two apart.
    if (n == sizeof buffer) continue;
    if (std::ferror(f.get())) return read_error(file, errno);
    break;
  }
  // Checked on the whole text and not per buffer, because a code point may straddle two reads of
  // 8192 bytes.
  if (!utf8::is_valid(text)) {
    return Error(fmt::format("cannot read {}: the text is not valid UTF-8", debug_path(file)));
  }
  return text;
}

class TreeBuilder {
 public:
  TreeBuilder(const structure::ProjectStructure* structure, const structure::IgnoreMatcher* matcher)
      : structure_(structure), matcher_(matcher) {}

  Result<Node> build(const fs::path& dir, std::string_view tree_path) {
    struct stat st {};
    // The starting folder goes on the stack too, so a link back to it from below is seen. If stat
    // fails nothing is pushed, hence the guard on the pop.
    if (::stat(dir.c_str(), &st) == 0) ancestors_.push_back(FolderId{st.st_dev, st.st_ino});
    auto node = build_node(dir, tree_path);
    if (!ancestors_.empty()) ancestors_.pop_back();
    return node;
  }

 private:
  Result<Node> build_node(const fs::path& dir, std::string_view tree_path) {
    Node node;
    node.path = std::string(tree_path);
    if (structure_ != nullptr) {
      // Looked up before the listing, so add_entry finds the prompt set and leaves "_page.txt"
      // unread. An entry with empty instructions counts as well: the prompt is then an empty text,
      // not absent.
      if (auto instructions = structure_->get_folder_instructions(tree_path)) {
        node.prompt = std::string(*instructions);
        log::debug(kTarget, "Using structure instructions for {}: {}", tree_path, debug_opt(node.prompt));
      }
    }

    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return Error(fmt::format("cannot list folder {}: {}", debug_path(dir), ec.message()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      KELVO_TRY(add_entry(it->path(), tree_path, node));
    }
    // A failed increment turns the iterator into the end iterator, so the loop can stop without
    // looking at ec. This check keeps a listing that broke off from passing as complete.
    if (ec) return Error(fmt::format("cannot list folder {}: {}", debug_path(dir), ec.message()));

    // The count is taken before the cut: 250 files give file_count 250 and the first 100 names as
    // listed, while exactly 100 leave it unset. Sub-folders have no such limit.
    if (node.files.size() > kMaxNodeFiles) {
      node.file_count = node.files.size();
      node.files.resize(kMaxNodeFiles);
      log::debug(kTarget, "Truncated file list at {} to {} files (total: Some({}))", tree_path, kMaxNodeFiles,
                 *node.file_count);
    }
    return node;
  }

  support::Status add_entry(const fs::path& entry, std::string_view tree_path, Node& node) {
    std::string name = utf8::to_lossy(entry.filename().native());
    if (name.starts_with('.')) return {};
    // The root is a case of its own so that its entries become "/docs" and not "//docs".
    std::string child_path = tree_path == "/" ? "/" + name : fmt::format("{}/{}", tree_path, name);
    // Before the entry's kind: an ignored folder is never opened, an ignored "_page.txt" never read.
    if (matcher_ != nullptr && matcher_->should_ignore(child_path)) {
      log::debug(kTarget, "Ignoring {} (matched ignore pattern)", child_path);
      return {};
    }

    // stat follows links, so a link to a folder is walked and a link to a regular file is listed
    // under the link's name.
    struct stat st {};
    // Neither kind can be told (a dangling link, unreadable metadata): skip quietly.
    if (::stat(entry.c_str(), &st) != 0) return {};
    if (S_ISDIR(st.st_mode)) return add_folder(entry, FolderId{st.st_dev, st.st_ino}, name, child_path, node);
    if (!S_ISREG(st.st_mode)) return {};
    if (name != kLegacyPromptFile) {
      node.files.push_back(std::move(name));
      return {};
    }
    if (node.prompt) return {};
    KELVO_TRY_ASSIGN(std::string text, read_utf8_file(entry));
    std::string trimmed = trim_unicode(text);
    // A file of white space alone leaves the prompt absent instead of empty.
    if (!trimmed.empty()) node.prompt = std::move(trimmed);
    log::debug(kTarget, "Found legacy _page.txt at {}: {}", tree_path, debug_opt(node.prompt));
    return {};
  }

  support::Status add_folder(const fs::path& entry, FolderId id, const std::string& name, const std::string& child_path,
                             Node& node) {
    // A symbolic link back to an enclosing folder would make the walk endless.
    if (std::ranges::find(ancestors_, id) != ancestors_.end()) {
      log::debug(kTarget, "Skipping {} (link to an enclosing folder)", child_path);
      return {};
    }
    // The stack holds enclosing folders only, not all visited ones, so a folder linked from a
    // sibling is walked again and shows up in both places.
    ancestors_.push_back(id);
    auto child = build_node(entry, child_path);
    // Popped before the error check, so the stack fits the depth on either outcome.
    ancestors_.pop_back();
    if (!child) return std::move(child.error());
    node.children.insert_or_assign(name, std::move(*child));
    return {};
  }

  const structure::ProjectStructure* structure_;
  const structure::IgnoreMatcher* matcher_;
  std::vector<FolderId> ancestors_;  // the folders being walked, outermost first
};

}  // namespace

Result<Node> build_tree(const fs::path& dir, std::string_view tree_path, const structure::ProjectStructure* structure,
                        const structure::IgnoreMatcher* matcher) {
  return TreeBuilder(structure, matcher).build(dir, tree_path);
}

Result<ProjectContext> build_project_context_with_structure(const fs::path& project_dir, std::string_view user_id,
                                                            const structure::ProjectStructure* structure) {
  log::info(kTarget, "Building project context for {}", debug_path(project_dir));
  std::optional<structure::IgnoreMatcher> matcher;
  if (structure != nullptr) {
    // Created even for a document without patterns, because the per-file ignore flags go through
    // the matcher too.
    KELVO_TRY_ASSIGN(matcher, structure::IgnoreMatcher::create(structure->ignore_patterns, structure->files));
  }
  // The matcher lives in this frame and is only lent to the walk; without a document the null
  // pointer turns ignore checks off.
  KELVO_TRY_ASSIGN(Node root, build_tree(project_dir, "/", structure, matcher ? &*matcher : nullptr));
  return ProjectContext{std::string(user_id), std::move(root)};
}

Result<ProjectContext> build_project_context(const fs::path& project_dir, std::string_view user_id) {
  return build_project_context_with_structure(project_dir, user_id, nullptr);
}

}  // namespace kelvo_client::schema
