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

#include <string>
#include <string_view>

namespace kelvo_client::syncer {

// markdown_to_html() - the empty text for empty or blank input, else the rendered fragment.
std::string markdown_to_html(std::string_view markdown);

// strip_metadata_block() - the text after a leading metadata block, or the text unchanged.
std::string_view strip_metadata_block(std::string_view markdown);

}  // namespace kelvo_client::syncer
