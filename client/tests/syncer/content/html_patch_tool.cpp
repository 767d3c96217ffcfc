// html_patch_tool - page patching and whole-page serialisation on standard input, for the
// differential test against the reference parser (testing/html-reference).
//
//   html_patch_tool            cases from stdin, results to stdout
//   html_patch_tool --time N   one patch case from stdin, run N times; prints seconds per run
//
// A case is a kind byte ('D': write the parsed document back; 'P': patch it) and its fields,
// each as "<decimal length>\n<bytes>": D page | P page id fragment. A result is '1' and a
// field, or '0' when a patch changes nothing.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include "syncer/content/html.h"
#include "syncer/content/patch.h"

namespace {

using namespace kelvo_client::syncer;

std::optional<std::string> read_field(std::istream& in) {
  std::size_t size = 0;
  if (!(in >> size) || in.get() != '\n') return std::nullopt;
  std::string bytes(size, '\0');
  if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) return std::nullopt;
  return bytes;
}

void write_result(const std::optional<std::string>& out) {
  if (!out) {
    std::cout << '0';
    return;
  }
  std::cout << '1' << out->size() << '\n' << *out;
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "html_patch_tool: %s\n", what);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  const bool timing = argc == 3 && std::string(argv[1]) == "--time";
  for (char kind = 0; std::cin.get(kind);) {
    const std::optional<std::string> page = read_field(std::cin);
    if (!page) die("truncated case");
    if (kind == 'D') {
      write_result(html::serialize(html::parse_document(*page).root()));
      continue;
    }
    if (kind != 'P') die("unknown case kind");
    const std::optional<std::string> id = read_field(std::cin);
    const std::optional<std::string> fragment = read_field(std::cin);
    if (!id || !fragment) die("truncated case");
    const RenderedMap rendered{{*id, *fragment}};
    if (!timing) {
      write_result(update_html_entry(*page, rendered));
      continue;
    }
    const int runs = std::atoi(argv[2]);
    const auto start = std::chrono::steady_clock::now();
    std::size_t sink = 0;
    for (int i = 0; i < runs; ++i) sink += update_html_entry(*page, rendered).value_or("").size();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::cout << took.count() / runs << ' ' << sink / static_cast<std::size_t>(runs) << '\n';
    return 0;
  }
  std::cout.flush();
  return 0;
}
