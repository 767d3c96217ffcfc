// updater/signature.h - minisign signatures checked with libsodium.
//
//   KELVO_TRY_ASSIGN(PublicKey key, PublicKey::parse(settings.pubkey));
//   KELVO_TRY_ASSIGN(std::string comment, verify_signature(archive_bytes, entry.signature, key));
//
// A signature file holds an untrusted comment, the Ed25519 signature of the file (algorithm
// "ED": over the BLAKE2b-512 hash of the bytes; legacy "Ed": over the bytes themselves), a
// trusted comment, and a global signature over the file signature followed by the trusted
// comment. Both signatures must hold: the trusted comment is what binds the archive to a
// release, so it is only believed when its own signature checks out.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.h"

namespace app_lib::updater {

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};

  // PublicKey::parse() - `text` is the base64 text of a minisign public-key file (the form
  // the build configuration carries); the key line of such a file alone is accepted too.
  // Fails with "Invalid update public key".
  static kelvo_client::support::Result<PublicKey> parse(std::string_view text);
};

// verify_signature() - checks `signature` (base64 text of a minisign signature file) over
// `data` and answers the signed trusted comment. Fails with one of
//   "the signature is malformed"
//   "the signature uses an unknown algorithm"
//   "the signature was made with another key"
//   "the archive does not match its signature"
//   "the trusted comment does not match its signature"
kelvo_client::support::Result<std::string> verify_signature(std::string_view data, std::string_view signature,
                                                            const PublicKey& key);

}  // namespace app_lib::updater
