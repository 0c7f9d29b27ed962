// Fatal checks inside test coroutines: gtest's ASSERT_* end the function with
// `return`, which a coroutine cannot use. CO_ASSERT records the failure and
// ends the coroutine (it must return awaitable<void>).
#pragma once

#include <gtest/gtest.h>

#define CO_ASSERT(condition)                                   \
  do {                                                         \
    if (!(condition)) {                                        \
      ADD_FAILURE() << "assertion failed: " << #condition;     \
      co_return;                                               \
    }                                                          \
  } while (0)
