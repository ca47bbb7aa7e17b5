// Byte streams that a task reads its input from or writes its output to in
// place of a file (the "memory:" names of MemoryStreamRegistry.h).
//
// Results follow FFmpeg's I/O callbacks, so the protocol can hand them on:
// a count or position (0 or more), or a negated errno value.
//
// Thread contract: a stream serves one thread at a time (the task's thread
// while the task runs it); implementations need no lock of their own. Its
// owner looks at the contents only when no task is using it.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

enum class TSeekOrigin { Beginning, Current, End };

class TStream {
public:
  virtual ~TStream() = default;

  // Copies up to ACount bytes from the position on and advances it. Returns
  // the bytes read, 0 at the end of the stream, or -errno.
  virtual int32_t Read(void* ABuffer, int32_t ACount) = 0;
  // Writes all ACount bytes at the position and advances it. Returns ACount,
  // or -errno (-EBADF for a stream that cannot be written).
  virtual int32_t Write(const void* ABuffer, int32_t ACount) = 0;
  // Returns the new position, or -errno: -EINVAL for a position before the
  // start, -ESPIPE for a stream that cannot seek.
  virtual int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) = 0;
  // The size in bytes, or -errno (-ENOSYS when unknown).
  virtual int64_t Size() = 0;
};

// A stream kept in memory, growing as it is written. Seeking past the end is
// allowed; a later write fills the gap with zeros, as a file would.
class TMemoryStream : public TStream {
public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::vector<uint8_t> AData) : FData(std::move(AData)) {}

  int32_t Read(void* ABuffer, int32_t ACount) override;
  int32_t Write(const void* ABuffer, int32_t ACount) override;
  int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) override;
  int64_t Size() override { return static_cast<int64_t>(FData.size()); }

  int64_t Position() const { return FPosition; }
  const std::vector<uint8_t>& Data() const { return FData; }

private:
  std::vector<uint8_t> FData;
  int64_t FPosition = 0;
};
