#pragma once
// Expecting an exception: the test fails when act raises nothing, or something other than E.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace jztest {

// Runs act and expects it to raise E; check, when given, then looks at what was raised.
template <typename E>
void ExpectRaise(const std::function<void()>& act, const std::function<void(const E&)>& check = {}) {
  try {
    act();
    ADD_FAILURE() << "nothing raised";
  } catch (const E& e) {
    if (check) check(e);
  }
}

// Runs act and expects it to raise E with that code and message.
template <typename E>
void ExpectError(const std::function<void()>& act, std::int32_t code, const std::string& message) {
  ExpectRaise<E>(act, [&](const E& e) {
    EXPECT_EQ(e.ErrorCode(), code);
    EXPECT_EQ(e.Message(), message);
  });
}

}  // namespace jztest
