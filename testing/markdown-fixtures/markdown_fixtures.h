// markdown-fixtures/markdown_fixtures.h - the shared table of Markdown and the HTML the
// service renders for it, one case per pair cases/NAME.md + cases/NAME.html.
//
//   for (const auto& c : kelvo::markdown_fixtures::load()) EXPECT_EQ(render(c.markdown), c.html);
//
// The client's renderer, the stand-in's builder and the interface's renderer each run the
// table, so they agree through data rather than through shared code.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace kelvo::markdown_fixtures {

struct Case {
  std::string name;      // the files' stem, e.g. "table-alignment"
  std::string markdown;  // NAME.md, bytes as stored
  std::string html;      // NAME.html, exactly as the service writes it
};

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// load() - every case of `dir`, sorted by name. A .md without its .html gets an html that
// names the missing file, so its test fails saying so; no cases when the folder is missing.
inline std::vector<Case> load(const std::filesystem::path& dir = KELVO_SOURCE_DIR "/testing/markdown-fixtures/cases") {
  std::vector<Case> cases;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::filesystem::path& md = entry.path();
    if (md.extension() != ".md") continue;
    std::filesystem::path html = md;
    html.replace_extension(".html");
    std::string want = std::filesystem::exists(html) ? read_bytes(html) : "<missing " + html.filename().string() + ">";
    cases.push_back({md.stem().string(), read_bytes(md), std::move(want)});
  }
  std::ranges::sort(cases, {}, &Case::name);
  return cases;
}

// test_name() - the case's name as a test parameter name ("table-alignment" -> "table_alignment").
inline std::string test_name(std::string name) {
  std::ranges::replace(name, '-', '_');
  return name;
}

}  // namespace kelvo::markdown_fixtures
