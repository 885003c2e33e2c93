#pragma once
// Early return of a failed Result, for the translator's recursive stages.

#include <utility>

#include "ostrel_log/result.hpp"

#define OSTREL_CONCAT_INNER(a, b) a##b
#define OSTREL_CONCAT(a, b) OSTREL_CONCAT_INNER(a, b)

// TRY(expr): expr is a Result<void> (or any Result whose value is dropped).
#define TRY(expr)                                                                   \
  do {                                                                              \
    auto&& try_result_ = (expr);                                                    \
    if (!try_result_) return ::ostrel_log::Failure(std::move(try_result_.error())); \
  } while (false)

// TRY_ASSIGN(decl, expr): declares `decl` from the value of a Result.
#define TRY_ASSIGN(decl, expr) TRY_ASSIGN_IMPL(OSTREL_CONCAT(try_value_, __LINE__), decl, expr)
#define TRY_ASSIGN_IMPL(tmp, decl, expr)                          \
  auto tmp = (expr);                                              \
  if (!tmp) return ::ostrel_log::Failure(std::move(tmp.error())); \
  decl = std::move(*tmp)
