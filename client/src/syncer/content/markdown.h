// syncer/content/markdown.h - Markdown of one chunk to an HTML fragment.
//
//   markdown_to_html("# Intro {#top .lead}\n\nHello *world*")
//     -> "<h1 id=\"top\" class=\"lead\">Intro</h1>\n<p>Hello <em>world</em></p>\n"
//
// CommonMark with tables, footnotes, strikethrough, task lists and smart punctuation;
// raw HTML passes through unchanged. Two steps of our own sit around the renderer:
//  - a leading metadata block is dropped: a first line "---" followed by a non-blank line
//    and closed by a line "---" or "...", or a first line "+++" closed by "+++" (trailing
//    blanks allowed on these lines). Without its closing line the text is plain Markdown.
//  - a heading whose text ends in "{...}" holding only "#id", ".class" and "key=value"
//    tokens gets those as attributes (id, then class joined by blanks, then the rest in
//    order); the braces and the blanks before them leave the heading text. Anything else
//    in the braces leaves them as text.
//
// Thread-safe; never fails (text that the renderer cannot take would be a bug there).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_client::syncer {

// markdown_to_html() - the empty text for empty or blank input, else the rendered fragment.
std::string markdown_to_html(std::string_view markdown);

// strip_metadata_block() - the text after a leading metadata block, or the text unchanged.
std::string_view strip_metadata_block(std::string_view markdown);

// A top-level block's bytes in its source, end exclusive.
struct BlockRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const BlockRange&, const BlockRange&) = default;
};

// markdown_blocks() - the top-level blocks of a whole source after its metadata block, as
// the site builder cuts its chunks: each from the start of its first line to its last
// character, trailing blanks and line ends left out; blocks that are only blank are
// dropped. The edit forwarding checks a chunk manifest against these cuts and takes the
// new ranges of an edited source from them.
std::vector<BlockRange> markdown_blocks(std::string_view text);

}  // namespace kelvo_client::syncer
