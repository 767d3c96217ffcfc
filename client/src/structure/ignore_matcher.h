// structure/ignore_matcher.h - the ignore rules of a project structure applied to paths.
//
//   KELVO_TRY_ASSIGN(IgnoreMatcher m, IgnoreMatcher::create(doc.ignore_patterns, doc.files));
//   m.should_ignore("/docs/notes.draft.md");   // true with the pattern "*.draft.md"
//
// Two rules: the document's glob patterns, matched against the whole path without its
// leading "/", and the `files` entries whose `ignore` is true, compared with the key form
// of the path byte for byte.
//
// Glob syntax (case-sensitive, always anchored at both ends of the path):
//   *        any run of characters, "/" included
//   ?        any one character (a code point), "/" included
//   **       as a whole component: "**/x" any leading folders (none too), "a/**" anything
//            below a (not a itself), "a/**/b" any folders between (none too), "**" all.
//            A branch of {...} starts and ends a component when its braces do. Glued to
//            other characters "**" is the same as "*".
//   [a-z]    classes with ranges; "[!...]" or "[^...]" negates; a "]" right after the
//            opening (or the negation) is literal; a backslash inside a class is literal
//   {a,b}    alternatives; empty branches are dropped; groups do not nest
//   \c       the character c literally
// Malformed patterns fail with "error parsing glob '<pattern>': <reason>".
//
// Immutable after construction; any thread may call should_ignore. Copies share the
// compiled set.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "structure/project_structure.h"
#include "support/error.h"

namespace kelvo_client::structure {

// glob_to_regex() - the RE2 regular expression (unanchored text, to be matched against the
// whole path) of one glob, or "error parsing glob '<glob>': <reason>".
Result<std::string> glob_to_regex(std::string_view glob);

class IgnoreMatcher {
 public:
  // Compiles every pattern in list order; the first malformed one ends the construction
  // with its error, unchanged. Collects the key form of every `files` key whose `ignore`
  // is true.
  static Result<IgnoreMatcher> create(const std::vector<std::string>& patterns,
                                      const std::map<std::string, FileConfig>& files);

  // True when the key form of `path` is an ignored file key, or when the path without its
  // leading "/"s matches one of the patterns.
  bool should_ignore(std::string_view path) const;

 private:
  struct CompiledSet;
  IgnoreMatcher(std::shared_ptr<const CompiledSet> set, std::unordered_set<std::string> ignored_files);

  std::shared_ptr<const CompiledSet> pattern_set_;  // null when there are no patterns
  std::unordered_set<std::string> ignored_files_;
};

}  // namespace kelvo_client::structure
