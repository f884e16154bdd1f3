/*
 * Tests OutputStream against a fixture whose write callback keeps each block it is handed as one
 * string, or throws an EInOutError with kFailedCode while fail_next is set. A stream built with
 * kAtLineEnd hands over each line as it is written; one built with kWhenFull holds lines until its
 * buffer fills or Flush is called. Every line is ended with "\r\n", and BytesWritten counts only
 * what the callback took.
 */
#include "output_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "errors.h"
#include "expected_errors.h"

namespace {

// The code the fake write raises; the failure test expects this same code back from Flush.
constexpr std::int32_t kFailedCode = 28;

// Records each block the stream writes out.
class StreamFixture : public ::testing::Test {
 protected:
  // The stream gets a callback that captures this fixture, so the fixture must outlive every
  // stream made here.
  OutputStream Make(OutputStream::Flushing flushing) {
    return OutputStream(
        [this](const char* data, std::size_t size) {
          if (fail_next) throw EInOutError(IoErrorKind::kOther, kFailedCode, nullptr);
          writes.emplace_back(data, size);
        },
        flushing);
  }
  std::vector<std::string> writes;
  bool fail_next = false;
};

TEST_F(StreamFixture, AConsoleIsWrittenAtEveryLineEnd) {
  OutputStream out = Make(OutputStream::Flushing::kAtLineEnd);
  out.WriteLine("one");
  out.WriteLine("two");
  EXPECT_EQ(writes, (std::vector<std::string>{"one\r\n", "two\r\n"}));
}

TEST_F(StreamFixture, AFileWaitsForFlush) {
  OutputStream out = Make(OutputStream::Flushing::kWhenFull);
  // 48 characters plus "\r\n" make 50 bytes, and "try_rec\r\n" makes 9, so the one block that
  // Flush writes is 59 bytes.
  out.WriteLine("alias autorec \"stop; record 09_03_07__05_04_sco\"");
  out.WriteLine("try_rec");
  EXPECT_TRUE(writes.empty());
  out.Flush();
  EXPECT_EQ(writes, (std::vector<std::string>{
                        "alias autorec \"stop; record 09_03_07__05_04_sco\"\r\ntry_rec\r\n"}));
  EXPECT_EQ(out.BytesWritten(), 59u);
  // A second Flush, with nothing buffered, must not call the callback, not even with zero bytes.
  out.Flush();
  EXPECT_EQ(writes.size(), 1u) << "an empty buffer writes nothing";
}

// The 300 characters and "\r\n" make 302 bytes: WriteLine passes on two full blocks (256 bytes) as
// the buffer fills, and Flush sends the last 46 bytes as writes[2].
TEST_F(StreamFixture, AFullBufferIsWrittenInBlocksOf128Bytes) {
  OutputStream out = Make(OutputStream::Flushing::kWhenFull);
  const std::string line(300, 'a');
  out.WriteLine(line);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].size(), 128u);
  EXPECT_EQ(writes[1].size(), 128u);
  out.Flush();
  EXPECT_EQ(writes[0] + writes[1] + writes[2], line + "\r\n");
  EXPECT_EQ(out.BytesWritten(), 302u);
}

// The 6 bytes of "lost\r\n" are dropped when the callback throws, so "next\r\n" is the only block
// recorded and BytesWritten counts only its 6 bytes.
TEST_F(StreamFixture, AFailedWriteIsRaisedAndItsBytesAreNotWrittenAgain) {
  OutputStream out = Make(OutputStream::Flushing::kWhenFull);
  out.WriteLine("lost");
  fail_next = true;
  EXPECT_THAT([&out] { out.Flush(); }, RaisesCode(kFailedCode));
  fail_next = false;
  out.WriteLine("next");
  out.Flush();
  EXPECT_EQ(writes, (std::vector<std::string>{"next\r\n"}));
  EXPECT_EQ(out.BytesWritten(), 6u);
}

}  // namespace
