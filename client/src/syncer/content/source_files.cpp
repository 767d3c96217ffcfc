/*
 * Selects source files by name alone, reads them as checked UTF-8 and hashes raw bytes. The name
 * test never touches the disk, so a directory called notes.md passes it and fails only when read.
 */
#include "syncer/content/source_files.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "support/ascii.h"
#include "support/files.h"
#include "support/hex.h"
#include "syncer/content/edits.h"

namespace kelvo_client::syncer {
namespace {

using support::os_error;

using support::ascii_iequals;

// Dropping empty components lets "docs/a.md/" still end in "a.md"; ".." is kept, not resolved.
std::vector<std::string> components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    const std::string& s = c.native();
    if (s.empty() || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

}  // namespace

bool is_forward_sync_source(const std::filesystem::path& path) {
  const std::vector<std::string> parts = components(path);
  if (parts.empty()) return false;
  const std::string& name = parts.back();
  if (name == ".." || name == "/") return false;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  // A name ending in a dot gives an empty extension, which matches neither type.
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  if (!valid_utf8(ext)) return false;
  return ascii_iequals(ext, "md") || ascii_iequals(ext, "txt");
}

std::string hash_content(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  // One-shot digest: no context object to own.
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr);
  // The buffer fits OpenSSL's largest digest, so `len` limits the hex text to the bytes SHA-256
  // wrote.
  return support::to_hex(std::span<const unsigned char>(digest.data(), len));
}

support::Result<std::string> read_source_text(const std::filesystem::path& path) {
  KELVO_TRY_ASSIGN(std::string text, support::read_file_bytes(path));
  // Checked here because utf16_offset() counts characters by their lead bytes and so relies on
  // well-formed text.
  if (!valid_utf8(text)) return support::Error("File content is not valid UTF-8");
  return text;
}

}  // namespace kelvo_client::syncer
