/*
 * Finds the embedded file that answers a page address and unpacks it. The path is percent-decoded
 * once, turned into a key with a leading slash and looked up by binary search under several
 * spellings. The entry found still holds compressed bytes until decode() expands them. No state is
 * kept between calls.
 */
#include "shell/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <fmt/format.h>

#include "support/error.h"

namespace app_lib::shell {

using kelvo_client::support::Error;

const Asset* find_exact(const AssetTable& table, std::string_view key) {
  // Binary search works only while the entries stay sorted in byte order; lower_bound may also
  // stop at a larger neighbour, hence the equality test.
  auto it = std::lower_bound(table.assets.begin(), table.assets.end(), key,
                             [](const Asset& a, std::string_view k) { return a.key < k; });
  if (it == table.assets.end() || it->key != key) return nullptr;
  return &*it;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

const Asset* resolve(const AssetTable& table, std::string_view path) {
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string key = percent_decode(path);
  if (key.empty()) return find_exact(table, "/index.html");
  if (!key.starts_with('/')) key.insert(key.begin(), '/');
  // "/settings/" arrives here as "/settings" and is tried as "/settings", "/settings.html", then
  // "/settings/index.html".
  for (const char* suffix : {"", ".html", "/index.html"}) {
    if (const Asset* hit = find_exact(table, key + suffix)) return hit;
  }
  // An unknown path, even a missing image, gets the page shell rather than nullptr.
  return find_exact(table, "/index.html");
}

Result<std::string> decode(const Asset& asset) {
  std::string out(asset.size, '\0');
  // Holds the buffer's capacity going in and the bytes written coming out, so a short stream is
  // caught by comparing it with the recorded size.
  std::size_t decoded = asset.size;
  auto status = BrotliDecoderDecompress(asset.brotli.size(), reinterpret_cast<const uint8_t*>(asset.brotli.data()),
                                        &decoded, reinterpret_cast<uint8_t*>(out.data()));
  // A stream longer than the recorded size fails here too: the buffer is exactly `size`.
  if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) {
    return Error(fmt::format("Failed to decode embedded asset {}", asset.key));
  }
  return out;
}

}  // namespace app_lib::shell
