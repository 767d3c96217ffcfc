// support/overloaded.h - one visitor out of several lambdas, for std::visit over a variant:
// a case left out does not compile.
//
//   std::visit(Overloaded{[](const A& a) { ... }, [](const B& b) { ... }}, value);
#pragma once

namespace kelvo_client::support {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace kelvo_client::support
