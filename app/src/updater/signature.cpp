/*
 * Decodes minisign public keys and signature files and checks bytes against them with libsodium.
 * The input is base64 around a small text file whose key and signature lines are base64 again, so
 * from_base64() works at both levels with lines_of() in between. verify_signature() tests layout,
 * algorithm and key id first, then the signature over the data, and last the one over the trusted
 * comment, which it returns only when everything has held.
 */
#include "updater/signature.h"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace app_lib::updater {

using kelvo_client::support::Error;
using kelvo_client::support::Result;

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// sodium_init() picks the fastest implementations; it may run any number of times.
void ensure_sodium() {
  static const int ready = sodium_init();
  (void)ready;
}

// Accepts only text that is base64 to its last character: a space or line break stops the decoder,
// `end` then falls short, and the result is nullopt.
std::optional<std::vector<unsigned char>> from_base64(std::string_view text) {
  // Four characters carry three bytes, and three more cover an incomplete last group: a
  // 56-character key line gets room for 45 bytes and is cut to 42 below.
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// The lines are views into `text`, which must outlive them. A closing newline adds no empty line,
// so "a\nb" and "a\nb\n" both give two.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::optional<PublicKey> key_from_line(std::string_view line) {
  auto bytes = from_base64(line);
  // A key line holds two algorithm letters, 8 bytes of key id and the 32-byte Ed25519 key, 42
  // bytes in all.
  if (!bytes || bytes->size() != 2 + 8 + 32 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') return std::nullopt;
  PublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

}  // namespace

Result<PublicKey> PublicKey::parse(std::string_view text) {
  ensure_sodium();
  // The bare key line is tried first. A whole key file decodes to text that begins with its
  // comment, not with "Ed", and so falls through to the second form.
  if (auto key = key_from_line(text)) return *key;
  auto file = from_base64(text);
  if (!file) return Error("Invalid update public key");
  std::string_view file_text(reinterpret_cast<const char*>(file->data()), file->size());
  for (std::string_view line : lines_of(file_text)) {
    if (line.empty() || line.starts_with(kUntrustedPrefix)) continue;
    if (auto key = key_from_line(line)) return *key;
    // The first line that is neither empty nor a comment must be the key; later lines are not
    // searched.
    break;
  }
  return Error("Invalid update public key");
}

Result<std::string> verify_signature(std::string_view data, std::string_view signature, const PublicKey& key) {
  ensure_sodium();
  Error malformed("the signature is malformed");
  auto file = from_base64(signature);
  if (!file) return malformed;
  std::string_view file_text(reinterpret_cast<const char*>(file->data()), file->size());
  std::vector<std::string_view> lines = lines_of(file_text);
  // Expected order: untrusted comment, file signature, trusted comment, global signature. Lines
  // after the fourth are ignored.
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return malformed;
  }
  auto sig = from_base64(lines[1]);
  auto global = from_base64(lines[3]);
  if (!sig || sig->size() != 2 + 8 + crypto_sign_BYTES || !global || global->size() != crypto_sign_BYTES) {
    return malformed;
  }
  std::string_view trusted = lines[2].substr(kTrustedPrefix.size());

  bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehashed && !legacy) return Error("the signature uses an unknown algorithm");
  // A matching id proves nothing by itself; this test gives a wrong key its own error text before
  // the costlier check.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), sig->begin() + 2)) {
    return Error("the signature was made with another key");
  }
  const unsigned char* file_sig = sig->data() + 10;

  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  const auto* message = reinterpret_cast<const unsigned char*>(data.data());
  unsigned long long message_len = data.size();
  // The 64-byte digest takes the place of the data as the signed message; the legacy form keeps
  // the data itself.
  if (prehashed) {
    crypto_generichash(digest.data(), digest.size(), message, data.size(), nullptr, 0);
    message = digest.data();
    message_len = digest.size();
  }
  if (crypto_sign_verify_detached(file_sig, message, message_len, key.key.data()) != 0) {
    return Error("the archive does not match its signature");
  }

  // The global signature covers the 64 raw signature bytes, without the 10 bytes of algorithm and
  // key id, followed by the comment without its prefix. Any other layout would make valid files
  // fail.
  std::vector<unsigned char> global_message(file_sig, file_sig + crypto_sign_BYTES);
  global_message.insert(global_message.end(), trusted.begin(), trusted.end());
  if (crypto_sign_verify_detached(global->data(), global_message.data(), global_message.size(), key.key.data()) != 0) {
    return Error("the trusted comment does not match its signature");
  }
  return std::string(trusted);
}

}  // namespace app_lib::updater
