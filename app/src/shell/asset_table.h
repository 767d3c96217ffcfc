// shell/asset_table.h - the interface's files, compiled in as Brotli streams.
//
//   const Asset* page = resolve(interface_assets(), "/settings");   // falls back to /index.html
//   Result<std::string> bytes = decode(*page);
//
// A build step (tools/embed.cpp) turns a folder into a generated source holding one
// AssetTable: entries sorted by key, each key the file's path with one leading "/", case
// kept. Nothing here touches the file system at run time.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "support/error.h"

namespace app_lib::shell {

using kelvo_client::support::Result;

struct Asset {
  std::string_view key;           // "/assets/index-1a2b.js"
  std::string_view content_type;  // chosen from the extension at build time
  std::string_view brotli;        // the file as one Brotli stream
  std::size_t size;               // decoded size in bytes
};

struct AssetTable {
  std::span<const Asset> assets;                    // sorted by key (byte order)
  std::span<const std::string_view> script_hashes;  // "'sha256-<base64>'", one per script file
};

// The table built from the web interface's build output.
const AssetTable& interface_assets();
// The table built from app/config (product data, permission set, tray icon).
const AssetTable& config_assets();

// find_exact() - the entry whose key equals `key` byte for byte, or nullptr.
const Asset* find_exact(const AssetTable& table, std::string_view key);

// resolve() - the entry that answers a request for `path` (the path part of an app
// address): drop one trailing "/", percent-decode, then try the path itself, path + ".html",
// path + "/index.html" and last "/index.html". nullptr only when the table has no page shell.
const Asset* resolve(const AssetTable& table, std::string_view path);

// percent_decode() - "%20" -> " "; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// decode() - the asset's bytes, decompressed into a fresh buffer on each call. Fails when
// the stream is corrupt or does not decode to exactly `size` bytes.
Result<std::string> decode(const Asset& asset);

}  // namespace app_lib::shell
