/*
 * Decides whether a path is ignored, either by exact key or by glob. GlobTranslator reads a glob
 * once from left to right and writes an RE2 expression; create adds the expressions to one RE2 set
 * and compiles it, in that order because RE2 accepts no additions afterwards, and should_ignore
 * then tests them all in a single match. Translated text goes to the main string or, inside
 * braces, to the latest branch, and the branches are folded into the main string when the group
 * closes.
 */
#include "structure/ignore_matcher.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <re2/set.h>

#include <cstdint>
#include <optional>
#include <utility>

#include "support/utf8.h"

namespace kelvo_client::structure {

namespace utf8 = support::utf8;
using support::Error;

namespace {

// One code point as a regular expression matching exactly it.
void append_literal(std::string& out, char32_t c) {
  bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (alnum) {
    out.push_back(static_cast<char>(c));
    return;
  }
  // Everything else becomes a hex escape, so no character of the glob can act as an operator: "."
  // is written as \x{2e}.
  fmt::format_to(std::back_inserter(out), "\\x{{{:x}}}", static_cast<std::uint32_t>(c));
}

class GlobTranslator {
 public:
  explicit GlobTranslator(std::string_view glob) : glob_(glob) {}

  // For "*.{md,txt}" the steps write ".*", then "\x{2e}", then collect the branches "md" and "txt"
  // and close them as "(?:md|txt)".
  Result<std::string> translate() {
    while (pos_ < glob_.size()) {
      KELVO_TRY(step());
    }
    if (in_braces_) return fail("unclosed alternate group; missing '}'");
    return std::move(main_);
  }

 private:
  Error fail(std::string_view reason) const { return Error(fmt::format("error parsing glob '{}': {}", glob_, reason)); }

  std::string& out() { return in_braces_ ? branches_.back() : main_; }

  bool at(std::size_t i, char c) const { return i < glob_.size() && glob_[i] == c; }
  // Inside braces a branch's own ends count as component ends ("{**/x,y}", "{a/**,b}").
  bool component_ends_at(std::size_t i) const {
    if (i == glob_.size() || glob_[i] == '/') return true;
    return in_braces_ && (glob_[i] == ',' || glob_[i] == '}');
  }

  Result<char32_t> next_code_point() {
    auto decoded = utf8::decode(glob_, pos_);
    if (!decoded) return fail("invalid UTF-8");
    pos_ += decoded->second;
    return decoded->first;
  }

  // Every token but "/" and a branch start leaves the middle of a component.
  support::Status step() {
    bool was_start = component_start_;
    // Cleared before the token runs, so that the token itself can set it again; the reverse order
    // would wipe out what "/" or "{" has just set.
    component_start_ = false;
    return token(was_start);
  }

  support::Status token(bool at_component_start) {
    switch (glob_[pos_]) {
      case '/':
        ++pos_;
        out() += "/";
        component_start_ = true;
        return {};
      case '*': return star(at_component_start);
      case '?':
        ++pos_;
        out() += ".";
        return {};
      case '[': return char_class();
      case '{':
        if (in_braces_) return fail("nested alternate groups are not allowed");
        ++pos_;
        in_braces_ = true;
        brace_at_component_start_ = at_component_start;
        branches_.clear();
        branches_.emplace_back();
        component_start_ = at_component_start;
        return {};
      case ',':
        ++pos_;
        if (in_braces_) {
          branches_.emplace_back();
          component_start_ = brace_at_component_start_;
        } else {
          out() += ",";
        }
        return {};
      case '}':
        if (!in_braces_) return fail("unopened alternate group; missing '{'");
        ++pos_;
        close_braces();
        return {};
      case '\\': {
        ++pos_;
        // Tested before decoding, since an escape as the last character has nothing left to read.
        if (pos_ == glob_.size()) return fail("dangling '\\'");
        KELVO_TRY_ASSIGN(char32_t c, next_code_point());
        append_literal(out(), c);
        return {};
      }
      default: {
        KELVO_TRY_ASSIGN(char32_t c, next_code_point());
        append_literal(out(), c);
        return {};
      }
    }
  }

  // "**" as a whole component: before a "/" any number of folders, none included (the "/"
  // is taken with it); at the end everything, so "a/**" is everything below a, not a.
  support::Status star(bool at_component_start) {
    std::size_t run = 0;
    while (at(pos_ + run, '*')) ++run;
    if (run == 2 && at_component_start && component_ends_at(pos_ + 2)) {
      if (at(pos_ + 2, '/')) {
        pos_ += 3;
        out() += "(?:.*/)?";
        component_start_ = true;
        return {};
      }
      pos_ += 2;
      out() += ".*";
      return {};
    }
    // "*" already crosses "/", so a glued "**" (or a longer run) means the same.
    pos_ += run;
    out() += ".*";
    return {};
  }

  support::Status char_class() {
    std::size_t open = pos_;
    ++pos_;
    bool negated = at(pos_, '!') || at(pos_, '^');
    if (negated) ++pos_;
    std::string body;
    bool first = true;
    while (true) {
      if (pos_ >= glob_.size()) {
        pos_ = open;
        return fail("unclosed character class; missing ']'");
      }
      // A "]" in first place is taken as a member, so the body is never empty at this point and
      // "[]" counts as unclosed.
      if (glob_[pos_] == ']' && !first) {
        ++pos_;
        break;
      }
      first = false;
      KELVO_TRY_ASSIGN(char32_t lo, next_code_point());
      // A "-" before the closing "]" is a literal, not a range.
      if (at(pos_, '-') && pos_ + 1 < glob_.size() && glob_[pos_ + 1] != ']') {
        ++pos_;
        KELVO_TRY_ASSIGN(char32_t hi, next_code_point());
        if (lo > hi) {
          return fail(fmt::format("invalid range; '{}' > '{}'", encode(lo), encode(hi)));
        }
        // Range ends are escaped like single members, so "[!a-c]" gives "[^\x{61}-\x{63}]" and a
        // "^" or "\" among the members has no special meaning to RE2.
        fmt::format_to(std::back_inserter(body), "\\x{{{:x}}}-\\x{{{:x}}}", static_cast<std::uint32_t>(lo),
                       static_cast<std::uint32_t>(hi));
        continue;
      }
      fmt::format_to(std::back_inserter(body), "\\x{{{:x}}}", static_cast<std::uint32_t>(lo));
    }
    out() += negated ? "[^" : "[";
    out() += body;
    out() += "]";
    return {};
  }

  void close_braces() {
    in_braces_ = false;
    std::string group;
    for (const std::string& branch : branches_) {
      // An empty branch is not an alternative.
      if (branch.empty()) continue;
      // The parentheses keep "|" from splitting the whole expression: "x{a,b}" has to be
      // "x(?:a|b)", not "xa|b".
      group += group.empty() ? "(?:" : "|";
      group += branch;
    }
    branches_.clear();
    // A group with only empty branches adds nothing, so "a{}b" equals "ab". "{a,}" gives "(?:a)"
    // and still requires the "a".
    if (group.empty()) return;
    main_ += group + ")";
  }

  static std::string encode(char32_t c) {
    std::string s;
    utf8::append(s, c);
    return s;
  }

  std::string_view glob_;
  std::size_t pos_ = 0;
  std::string main_;
  bool in_braces_ = false;
  bool component_start_ = true;            // the next token begins a path component
  bool brace_at_component_start_ = false;  // the open "{" did, so each branch does
  std::vector<std::string> branches_;
};

RE2::Options glob_options() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingUTF8);
  options.set_case_sensitive(true);
  options.set_dot_nl(true);  // names may hold line breaks; "*" and "?" still match them
  // Failures are reported through return values and the reason text, not through RE2's own log.
  options.set_log_errors(false);
  // Room for long pattern lists; the default budget can make the set's build fail.
  options.set_max_mem(int64_t{64} << 20);
  return options;
}

}  // namespace

struct IgnoreMatcher::CompiledSet {
  // ANCHOR_BOTH makes an expression cover the whole path, so none carries anchors itself: "docs"
  // matches "docs" but not "docs/a.md".
  CompiledSet() : set(glob_options(), RE2::ANCHOR_BOTH) {}
  RE2::Set set;
};

Result<std::string> glob_to_regex(std::string_view glob) { return GlobTranslator(glob).translate(); }

IgnoreMatcher::IgnoreMatcher(std::shared_ptr<const CompiledSet> set, std::unordered_set<std::string> ignored_files)
    : pattern_set_(std::move(set)), ignored_files_(std::move(ignored_files)) {}

Result<IgnoreMatcher> IgnoreMatcher::create(const std::vector<std::string>& patterns,
                                            const std::map<std::string, FileConfig>& files) {
  std::shared_ptr<CompiledSet> compiled;
  if (!patterns.empty()) {
    compiled = std::make_shared<CompiledSet>();
    for (const std::string& pattern : patterns) {
      KELVO_TRY_ASSIGN(std::string regex, glob_to_regex(pattern));
      std::string reason;
      if (compiled->set.Add(regex, &reason) < 0) {
        return Error(fmt::format("error parsing glob '{}': {}", pattern, reason));
      }
    }
    if (!compiled->set.Compile()) return Error("error building the glob set: out of memory");
  }
  std::unordered_set<std::string> ignored;
  for (const auto& [key, config] : files) {
    // An absent flag and a false one both fail this comparison. Keys that came from a reader may
    // lack the leading "/", so they are brought to the form should_ignore looks up.
    if (config.ignore == true) ignored.insert(normalize_path(key));
  }
  return IgnoreMatcher(std::move(compiled), std::move(ignored));
}

bool IgnoreMatcher::should_ignore(std::string_view path) const {
  std::string key = normalize_path(std::string(path));
  if (!ignored_files_.empty() && ignored_files_.contains(key)) return true;
  if (!pattern_set_) return false;
  std::string_view rest = key;
  // All leading slashes go, so "//a/b" is matched as "a/b". A path of slashes alone becomes the
  // empty text, which "**" still matches.
  rest.remove_prefix(rest.find_first_not_of('/') == std::string_view::npos ? rest.size() : rest.find_first_not_of('/'));
  // The null argument asks only whether some pattern matches, not which one. Parent folders are
  // not considered: with the pattern "docs", "/docs/a.md" gives false, and a tree walk leaves it
  // out by never opening "/docs".
  return pattern_set_->set.Match(rest, nullptr);
}

}  // namespace kelvo_client::structure
