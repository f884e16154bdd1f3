// The one way the unit tests expect an error: EXPECT_THAT(call, Raises...(...)).
#pragma once

#include <gmock/gmock.h>

#include <cstdint>

#include "errors.h"

// A call that raises EInOutError carrying the operating system's `code`.
inline auto RaisesCode(std::int32_t code) {
  return ::testing::Throws<EInOutError>(::testing::ResultOf(
      "its code", [](const EInOutError& error) { return error.Code(); }, code));
}

// A call that raises EInOutError, whatever its code: where the code is the platform's own.
inline auto RaisesInOutError() {
  return ::testing::Throws<EInOutError>();
}

// A call that raises EInOutError whose message is `message`.
inline auto RaisesMessage(const char* message) {
  return ::testing::ThrowsMessage<EInOutError>(::testing::StrEq(message));
}
