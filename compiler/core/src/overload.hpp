// A set of lambdas as one visitor, so that std::visit reads like a match.
#pragma once

namespace vek::compiler {

template <class... Handlers>
struct Overload : Handlers... {
  using Handlers::operator()...;
};

}  // namespace vek::compiler
