/*
 * A growable byte stream in memory whose Read, Write and Seek share one position. Failures return
 * negative errno values and leave that position unchanged.
 */
#include "foundation/Stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

int32_t TMemoryStream::Read(void* ABuffer, int32_t ACount) {
  if (ACount < 0 || (ACount > 0 && !ABuffer)) return -EINVAL;
  const int64_t size = Size();
  // Seek may have moved past the end; that reads as end of data, and the subtraction below stays
  // positive.
  if (FPosition >= size) return 0;
  const int32_t count = static_cast<int32_t>(std::min<int64_t>(ACount, size - FPosition));
  if (count > 0) std::memcpy(ABuffer, FData.data() + FPosition, count);
  FPosition += count;
  return count;
}

int32_t TMemoryStream::Write(const void* ABuffer, int32_t ACount) {
  if (ACount < 0 || (ACount > 0 && !ABuffer)) return -EINVAL;
  if (ACount == 0) return 0;
  const int64_t end = FPosition + ACount;  // FPosition is at most INT64_MAX / 2 (Seek)
  if (static_cast<uint64_t>(end) > FData.max_size()) return -EFBIG;
  try {
    // Grows only when the write passes the end; an overwrite inside the data keeps the size.
    if (end > Size()) FData.resize(static_cast<size_t>(end));  // zero-fills a gap after a seek past the end
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
  std::memcpy(FData.data() + FPosition, ABuffer, ACount);
  FPosition = end;
  return ACount;
}

int64_t TMemoryStream::Seek(int64_t AOffset, TSeekOrigin AOrigin) {
  int64_t base = 0;
  switch (AOrigin) {
    case TSeekOrigin::Beginning:
      base = 0;
      break;
    case TSeekOrigin::Current:
      base = FPosition;
      break;
    case TSeekOrigin::End:
      base = Size();
      break;
    default:
      return -EINVAL;
  }
  // Positions stay far below the point where Write's end could overflow.
  constexpr int64_t kMaxPosition = std::numeric_limits<int64_t>::max() / 2;
  // Compares before adding, so the sum cannot overflow. With 10 bytes, End and -10 gives position
  // 0, while -11 is refused.
  if (AOffset < -base || AOffset > kMaxPosition - base) return -EINVAL;
  FPosition = base + AOffset;
  return FPosition;
}
