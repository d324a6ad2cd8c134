// Propagating an error out of a `std::expected`, said once.
//
//   VEK_RETURN_IF_ERROR(check_window(window));            // returns the error, if any
//   VEK_ASSIGN_OR_RETURN(auto plan, plan_blocked_gemm(c)); // `plan` is the value, or the error returns
//
// The enclosing function returns a `std::expected` whose error type can be built from the
// expression's (for example `CompileError` from `CompileError`, `SimError` from `SimError`).
#pragma once

#include <expected>
#include <utility>

#define VEK_DETAIL_CONCAT_INNER(a, b) a##b
#define VEK_DETAIL_CONCAT(a, b) VEK_DETAIL_CONCAT_INNER(a, b)

// Evaluates the expression, a `std::expected`; returns its error from the enclosing function when it
// holds one, and drops its value otherwise.
#define VEK_RETURN_IF_ERROR(...)                                      \
  do {                                                                \
    if (auto vek_detail_result = (__VA_ARGS__); !vek_detail_result) { \
      return std::unexpected(std::move(vek_detail_result).error());   \
    }                                                                 \
  } while (false)

// Evaluates the expression, a `std::expected`; returns its error from the enclosing function when it
// holds one, and otherwise declares `declaration` (for example `auto plan`) holding its value.
#define VEK_ASSIGN_OR_RETURN(declaration, ...) \
  VEK_DETAIL_ASSIGN_OR_RETURN(VEK_DETAIL_CONCAT(vek_detail_result_, __LINE__), declaration, __VA_ARGS__)

#define VEK_DETAIL_ASSIGN_OR_RETURN(result, declaration, ...)     \
  auto result = (__VA_ARGS__);                                    \
  if (!result) return std::unexpected(std::move(result).error()); \
  declaration = *std::move(result)
