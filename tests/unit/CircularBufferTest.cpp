#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "foundation/CircularBuffer.h"

namespace {

// The byte at a position of a test stream: no short period, so a chunk read
// from the wrong place or in the wrong order never matches by accident.
uint8_t StreamByte(int64_t APosition) {
  uint32_t x = static_cast<uint32_t>(APosition) * 2654435761u;
  x ^= x >> 15;
  return static_cast<uint8_t>(x >> 7);
}

std::vector<uint8_t> Stream(int64_t AOffset, int32_t ACount) {
  std::vector<uint8_t> bytes(ACount);
  for (int32_t i = 0; i < ACount; ++i) bytes[i] = StreamByte(AOffset + i);
  return bytes;
}

// Writes the next ACount bytes of the test stream; AOffset advances.
int32_t WriteStream(TCircularBuffer& ABuffer, int64_t& AOffset, int32_t ACount) {
  const std::vector<uint8_t> bytes = Stream(AOffset, ACount);
  const int32_t written = ABuffer.Write(bytes.data(), ACount);
  if (written > 0) AOffset += written;
  return written;
}

std::vector<uint8_t> ReadAll(TCircularBuffer& ABuffer) {
  std::vector<uint8_t> bytes(ABuffer.DataSize());
  const int32_t n = ABuffer.Read(bytes.data(), static_cast<int32_t>(bytes.size()));
  bytes.resize(n > 0 ? n : 0);
  return bytes;
}

// Moves the read and write positions to APosition of an empty buffer.
void SkipTo(TCircularBuffer& ABuffer, int32_t APosition) {
  std::vector<uint8_t> filler(APosition);
  ASSERT_EQ(ABuffer.Write(filler.data(), APosition), APosition);
  ASSERT_EQ(ABuffer.Read(filler.data(), APosition), APosition);
}

}  // namespace

TEST(CircularBuffer, CapacityRoundsUpToWholeBlocksAndKeepsOneByteFree) {
  for (const auto& [requested, expected] : std::vector<std::pair<int32_t, int32_t>>{
           {1, 8192}, {1000, 8192}, {8192, 8192}, {8193, 16384}, {1048576, 1048576}}) {
    TCircularBuffer buffer(requested);
    EXPECT_EQ(buffer.Capacity(), expected) << requested;
    EXPECT_EQ(buffer.SpaceSize(), expected - 1) << requested;
  }
  EXPECT_EQ(TCircularBuffer().Capacity(), 1048576);

  TCircularBuffer buffer(1000);
  int64_t offset = 0;
  ASSERT_EQ(WriteStream(buffer, offset, 8191), 8191);
  EXPECT_EQ(buffer.Capacity(), 8192);
  EXPECT_TRUE(buffer.IsFull());
  EXPECT_EQ(buffer.SpaceSize(), 0);

  ASSERT_EQ(WriteStream(buffer, offset, 1), 1);
  EXPECT_EQ(buffer.Capacity(), 16384);
  EXPECT_EQ(buffer.DataSize(), 8192);
  EXPECT_EQ(ReadAll(buffer), Stream(0, 8192));
}

TEST(CircularBuffer, WriteThatCannotGrowOrWaitWritesNothing) {
  struct TCase {
    const char* Name;
    bool AutoGrow;
    int32_t AutoGrowMax;
  };
  for (const TCase& c :
       {TCase{"growth off", false, TCircularBuffer::DefaultAutoGrowMax}, TCase{"at the growth limit", true, 8192}}) {
    TCircularBuffer buffer(8192);
    buffer.SetAutoGrow(c.AutoGrow);
    buffer.SetAutoGrowMax(c.AutoGrowMax);
    buffer.SetWaitForSpace(false);
    int64_t offset = 0;
    ASSERT_EQ(WriteStream(buffer, offset, 8000), 8000) << c.Name;
    EXPECT_EQ(WriteStream(buffer, offset, 500), 0) << c.Name;
    EXPECT_EQ(buffer.Capacity(), 8192) << c.Name;
    EXPECT_EQ(buffer.WriteCount(), 8000) << c.Name;
    EXPECT_EQ(ReadAll(buffer), Stream(0, 8000)) << c.Name;
  }
}

TEST(CircularBuffer, WriteLargerThanCapacityAlwaysGrows) {
  for (const int32_t count : {8192, 20000, 100000}) {
    TCircularBuffer buffer(8192);
    buffer.SetAutoGrow(false);
    buffer.SetAutoGrowMax(8192);
    buffer.SetWaitForSpace(false);
    int64_t offset = 0;
    ASSERT_EQ(WriteStream(buffer, offset, 100), 100);
    ASSERT_EQ(WriteStream(buffer, offset, count), count) << count;
    EXPECT_GT(buffer.Capacity(), count) << count;
    EXPECT_EQ(buffer.Capacity() % 8192, 0) << count;
    EXPECT_EQ(ReadAll(buffer), Stream(0, 100 + count)) << count;
  }
}

TEST(CircularBuffer, ReadReturnsWhatIsThereAndCountsOnlyReadBytes) {
  TCircularBuffer buffer(8192);
  int64_t offset = 0;
  ASSERT_EQ(WriteStream(buffer, offset, 30), 30);
  std::vector<uint8_t> bytes(100);
  ASSERT_EQ(buffer.Read(bytes.data(), 100), 30);
  bytes.resize(30);
  EXPECT_EQ(bytes, Stream(0, 30));

  ASSERT_EQ(WriteStream(buffer, offset, 50), 50);
  EXPECT_EQ(buffer.Discard(20), 20);
  EXPECT_EQ(buffer.Discard(100), 30);
  EXPECT_TRUE(buffer.IsEmpty());
  EXPECT_EQ(buffer.ReadCount(), 30);
  EXPECT_EQ(buffer.WriteCount(), 80);

  buffer.SetWaitForData(false);
  EXPECT_EQ(buffer.Read(bytes.data(), 10), 0);
}

TEST(CircularBuffer, EndWritingDrainsTheRestThenReportsTheEnd) {
  TCircularBuffer buffer(8192);
  int64_t offset = 0;
  ASSERT_EQ(WriteStream(buffer, offset, 10), 10);
  buffer.EndWriting();
  std::vector<uint8_t> bytes(100);
  EXPECT_EQ(buffer.Read(bytes.data(), 4), 4);
  EXPECT_EQ(buffer.Read(bytes.data() + 4, 100), 6);
  bytes.resize(10);
  EXPECT_EQ(bytes, Stream(0, 10));
  EXPECT_EQ(buffer.Read(bytes.data(), 10), -1);
  EXPECT_EQ(buffer.Read(bytes.data(), 10), -1);

  // A reader already waiting on the empty buffer learns of the end too.
  buffer.Reset();
  auto reader = std::async(std::launch::async, [&] {
    uint8_t byte;
    return buffer.Read(&byte, 1);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  buffer.EndWriting();
  EXPECT_EQ(reader.get(), -1);
}

// Data that wraps around the end of the storage must come out in the order
// it went in, however the growth has to move it.
TEST(CircularBuffer, GrowingWrappedDataKeepsItsOrder) {
  struct TCase {
    const char* Name;
    int32_t Capacity;
    int32_t Start;        // read and write position before the data
    int32_t DataCount;    // wraps past the end of the storage
    int32_t NewCapacity;  // set directly; 0: grown by the next write
    int32_t Expected;
  };
  const TCase cases[] = {
      {"write position at 0", 8192, 5192, 3000, 16384, 16384},
      {"wrapped part fits the new room", 8192, 6000, 4000, 16384, 16384},
      {"wrapped part fills the new room exactly", 16384, 12000, 12576, 24576, 24576},
      {"wrapped part exceeds the new room", 16384, 12000, 14000, 24576, 24576},
      {"full, grown by a write, fits the new room", 8192, 5000, 8191, 0, 16384},
      {"full, grown by a write, exceeds the new room", 16384, 12000, 16383, 0, 24576},
  };
  for (const TCase& c : cases) {
    TCircularBuffer buffer(c.Capacity);
    SkipTo(buffer, c.Start);
    int64_t offset = 0;
    ASSERT_EQ(WriteStream(buffer, offset, c.DataCount), c.DataCount) << c.Name;
    ASSERT_EQ(buffer.Capacity(), c.Capacity) << c.Name;
    if (c.NewCapacity > 0) buffer.SetCapacity(c.NewCapacity);
    // More data behind the moved part shows that the write position moved
    // with it.
    ASSERT_EQ(WriteStream(buffer, offset, 300), 300) << c.Name;
    EXPECT_EQ(buffer.Capacity(), c.Expected) << c.Name;
    EXPECT_EQ(ReadAll(buffer), Stream(0, c.DataCount + 300)) << c.Name;
    EXPECT_TRUE(buffer.IsEmpty()) << c.Name;
  }
}

TEST(CircularBuffer, ShrinkingKeepsTheOldestDataInOrder) {
  TCircularBuffer buffer(16384);
  SkipTo(buffer, 15000);
  int64_t offset = 0;
  ASSERT_EQ(WriteStream(buffer, offset, 3000), 3000);
  buffer.SetCapacity(8192);
  EXPECT_EQ(buffer.Capacity(), 8192);
  EXPECT_EQ(ReadAll(buffer), Stream(0, 3000));

  // Below the data size the newest bytes are lost, never the order.
  buffer.SetCapacity(24576);
  offset = 0;
  ASSERT_EQ(WriteStream(buffer, offset, 20000), 20000);
  buffer.SetCapacity(8192);
  EXPECT_EQ(ReadAll(buffer), Stream(0, 8191));

  buffer.SetCapacity(0);
  EXPECT_EQ(buffer.Capacity(), 0);
  EXPECT_EQ(buffer.DataSize(), 0);
  EXPECT_EQ(buffer.SpaceSize(), 0);
  offset = 0;
  ASSERT_EQ(WriteStream(buffer, offset, 10), 10);
  EXPECT_EQ(buffer.Capacity(), 8192);
  EXPECT_EQ(ReadAll(buffer), Stream(0, 10));
}

TEST(CircularBuffer, TerminateReleasesBlockedReaderAndWriter) {
  TCircularBuffer input(8192);
  auto reader = std::async(std::launch::async, [&] {
    uint8_t byte;
    return input.Read(&byte, 1);
  });

  TCircularBuffer output(8192);
  output.SetAutoGrow(false);
  int64_t offset = 0;
  ASSERT_EQ(WriteStream(output, offset, 8000), 8000);
  auto writer = std::async(std::launch::async, [&] {
    int64_t more = 0;
    return WriteStream(output, more, 500);
  });

  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  input.Terminate();
  output.Terminate();
  EXPECT_EQ(reader.get(), -1);
  EXPECT_EQ(writer.get(), -1);
  EXPECT_EQ(output.Discard(10), -1);
  EXPECT_EQ(output.WriteCount(), 8000);

  // Reset makes the buffer usable again.
  input.Reset();
  EXPECT_FALSE(input.Terminated());
  ASSERT_EQ(WriteStream(input, offset, 10), 10);
  EXPECT_EQ(input.DataSize(), 10);
}

// One writer and one reader on their own threads, in chunks of random sizes:
// the whole stream arrives once, intact and in order, whether the writer
// waits for space or the buffer grows under the reader.
TEST(CircularBuffer, StreamBetweenThreadsArrivesInOrder) {
  constexpr int64_t kStreamSize = 4 << 20;
  for (const bool autoGrow : {false, true}) {
    TCircularBuffer buffer(8192);
    buffer.SetAutoGrow(autoGrow);

    std::thread writer([&] {
      std::mt19937 random(1);
      std::uniform_int_distribution<int32_t> size(1, 5000);
      int64_t offset = 0;
      while (offset < kStreamSize) {
        const auto count = static_cast<int32_t>(std::min<int64_t>(size(random), kStreamSize - offset));
        if (WriteStream(buffer, offset, count) != count) break;
      }
      buffer.EndWriting();
    });

    std::mt19937 random(2);
    std::uniform_int_distribution<int32_t> size(1, 7000);
    std::vector<uint8_t> chunk(7000);
    int64_t received = 0;
    int64_t mismatches = 0;
    for (;;) {
      const int32_t n = buffer.Read(chunk.data(), size(random));
      if (n < 0) break;
      for (int32_t i = 0; i < n; ++i) mismatches += chunk[i] != StreamByte(received + i);
      received += n;
    }
    writer.join();
    EXPECT_EQ(received, kStreamSize) << "growth " << autoGrow;
    EXPECT_EQ(mismatches, 0) << "growth " << autoGrow;
    EXPECT_EQ(buffer.ReadCount(), kStreamSize);
    EXPECT_EQ(buffer.WriteCount(), kStreamSize);
    if (!autoGrow) {
      EXPECT_EQ(buffer.Capacity(), 8192);
    }
  }
}
