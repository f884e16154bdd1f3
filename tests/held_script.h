// How a unit test shows that a script another program holds is waited for: the write starts on
// a thread of its own, and the holder lets go once it has waited a while.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "platform.h"
#include "script_writer.h"

// The stamp the tests write.
inline constexpr std::string_view kHeldStamp = "26_12_11__06_30";

// Writes `tag`'s script while another program holds it, until `let_go` ends the hold: a
// success when the write was still waiting after a while, the script then `old`, and it
// completed once the holder let go.
inline ::testing::AssertionResult WaitsForTheHolder(std::string_view tag, const std::string& old,
                                                    const std::function<std::string()>& read,
                                                    const std::function<void()>& let_go) {
  std::atomic<bool> done{false};
  std::exception_ptr failure;
  std::thread writer([&] {
    try {
      const platform::InterruptHold hold;
      WriteScript(tag, kHeldStamp, hold);
    } catch (...) {
      failure = std::current_exception();
    }
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const bool waited = !done;
  const std::string during = read();
  let_go();
  writer.join();
  if (failure) return ::testing::AssertionFailure() << "the write raised instead of waiting";
  if (!waited) return ::testing::AssertionFailure() << "written while another held it";
  if (during != old) return ::testing::AssertionFailure() << "changed while held: " << during;
  return ::testing::AssertionSuccess();
}
