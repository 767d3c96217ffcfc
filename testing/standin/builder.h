// standin/builder.h - the stand-in's small site builder, run by each build request.
//
//   SiteBuild site = build_site(account.files, request["root"], {.build_id = "job_3", ...});
//   site.site_pages.at("blog/index.html").content   // a whole HTML document
//   site.chunks["s-1a2b3c4d-0"]                      // {"file","start","end","content"}
//
// What it makes from the stored files that the build request's project tree lists (so
// ignored files stay out; a folder whose list was cut keeps all its stored files):
//  - a site page per folder that holds a page source, directly or below: "index.html" for
//    the root, "<folder>/index.html" otherwise (folder keys lower-case, as stored). It shows
//    the folder's "index.md" (or, without one, the body of its "index.html" source, mapped
//    as its HTML page is) and lists the folder's other pages and sub-folders;
//  - an HTML page per Markdown file ("docs/intro.md" -> "docs/intro.html") and per HTML
//    file (same path, its body's top elements mapped);
//  - the components "components/header.html" and "components/footer.html", which every
//    page carries inline, and the component index naming them (the plimb config);
//  - the chunk manifest: every top-level Markdown block is a chunk; its element is a
//    <div> with an id, "data-source-file" (the source's key), "data-source-start" and
//    "data-source-end", whose children are the block rendered alone, exactly as
//    render_markdown() renders it. Manifest offsets count UTF-8 bytes of the source;
//    the page attributes count UTF-16 code units, as the page editor's text control does.
//    Both agree on ASCII text.
//  - every page's head carries one attribute-less script that assigns the utility-class
//    framework's configuration ("tailwind.config = {...};") and one style element.
//
// Deterministic: the same files, tree and build identity give the same bytes. Element ids
// are "s-" + 8 hex digits of the source key's SHA-256 + "-" + the block's index, so an edit
// inside one block keeps every id. Pure; callable from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "standin/standin.h"

namespace kelvo::standin {

struct BuildIdentity {
  std::string build_id;
  std::uint32_t version = 1;
  std::string built_at;          // as written into the manifest
  std::int64_t modified_at = 0;  // Unix seconds of every document made
};

struct SiteBuild {
  std::map<std::string, StoredDocument> site_pages;
  std::map<std::string, StoredDocument> html_pages;
  std::map<std::string, StoredDocument> components;
  std::string plimb_config;
  Json manifest;  // {"version","buildId","builtAt","chunks"}
};

// build_site() - `files` by service path ("/docs/intro.md"), `root` the tree's root node.
// Sources that are not UTF-8 are rendered with U+FFFD in place of the bad bytes (their
// offsets still count the stored bytes).
SiteBuild build_site(const std::map<std::string, StoredFile>& files, const Json& root, const BuildIdentity& identity);

// render_markdown() - one chunk's HTML: empty for blank text, else CommonMark with tables,
// footnotes, strikethrough, task lists, smart punctuation, "{#id .class key=value}" heading
// attributes and a leading "---"/"+++" metadata block dropped; raw HTML kept.
std::string render_markdown(std::string_view markdown);

// html_to_markdown() - the Markdown for an element's edited inner HTML: headings,
// paragraphs, emphasis, code, links, images, lists, quotes and breaks; other tags dropped.
std::string html_to_markdown(std::string_view html);

}  // namespace kelvo::standin
