// updater/version.h - semantic versions as release manifests write them.
//
//   KELVO_TRY_ASSIGN(Version latest, Version::parse("0.1.8"));
//   if (latest > current) ...
//
// MAJOR.MINOR.PATCH with an optional "-pre.release" and "+build" part, ordered by the
// precedence rules of Semantic Versioning 2.0.0: numbers compare numerically, a release
// outranks its pre-releases, pre-release identifiers compare one by one (numeric ones
// numerically and below alphanumeric ones), and build metadata does not count for order.
// A leading "v" is accepted, as release tooling often writes it.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace app_lib::updater {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; empty for a release
  std::string build;             // build metadata after "+", without the "+"

  // Version::parse() - fails with "`{text}` is not a semantic version".
  static kelvo_client::support::Result<Version> parse(std::string_view text);

  // "1.2.3-rc.1+b5"
  std::string to_string() const;

  // Precedence order; two versions that differ only in build metadata are equivalent.
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
};

}  // namespace app_lib::updater
