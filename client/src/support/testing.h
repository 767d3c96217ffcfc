// support/testing.h - GoogleTest matchers for Result and Error (tests only).
//
//   EXPECT_THAT(load(), IsOk());
//   EXPECT_THAT(load(), HasMessage("Failed to parse config JSON"));
//   EXPECT_THAT(load(), HasFullMessage("Failed to parse config JSON: missing field `x` at line 1 column 2"));
//   EXPECT_THAT(call(), FailsWith<FatalAuthError>());
#pragma once

#include <gmock/gmock.h>

#include <ostream>
#include <string>
#include <string_view>

#include "support/error.h"

namespace kelvo_client::support {

// Readable test output for results and errors.
inline void PrintTo(const Error& e, std::ostream* os) { *os << "Error(" << e.full() << ")"; }
template <class T>
void PrintTo(const Result<T>& r, std::ostream* os) {
  if (r.has_value()) {
    *os << "Ok(...)";
  } else {
    *os << "Err(" << r.error().full() << ")";
  }
}

}  // namespace kelvo_client::support

namespace kelvo_client::support::testing {

MATCHER(IsOk, "succeeds") {
  if (arg.has_value()) return true;
  *result_listener << "failed with: " << arg.error().full();
  return false;
}

// The outermost message of a failed result equals `text`.
MATCHER_P(HasMessage, text, std::string("fails with message \"") + std::string(text) + "\"") {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "failed with: " << arg.error().full();
  return arg.error().message() == std::string(text);
}

// The whole chain of a failed result, joined with ": ", equals `text`.
MATCHER_P(HasFullMessage, text, std::string("fails with \"") + std::string(text) + "\"") {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "failed with: " << arg.error().full();
  return arg.error().full() == std::string(text);
}

template <class P>
class FailsWithMatcher {
 public:
  using is_gtest_matcher = void;
  template <class R>
  bool MatchAndExplain(const R& r, std::ostream* os) const {
    // gmock passes no stream when it only wants the verdict.
    if (r.has_value()) {
      if (os) *os << "succeeded";
      return false;
    }
    if (os) *os << "failed with: " << r.error().full();
    return r.error().template find<P>() != nullptr;
  }
  void DescribeTo(std::ostream* os) const { *os << "fails with a payload of the expected type"; }
  void DescribeNegationTo(std::ostream* os) const { *os << "does not fail with the expected payload"; }
};

// A failed result whose error carries a payload of type P on any frame.
template <class P>
FailsWithMatcher<P> FailsWith() {
  return {};
}

// PrintTo() - a case of a parameter table prints as its name, so test names and failure
// lines read "GetParam() = <name>" instead of the bytes of the struct, which change between
// builds. A test file makes it visible next to its case structs:
//   namespace {
//   using ::kelvo_client::support::testing::PrintTo;
template <class Case>
requires requires(const Case& c) { std::string_view(c.name); }
void PrintTo(const Case& c, std::ostream* os) { *os << std::string_view(c.name); }

}  // namespace kelvo_client::support::testing
