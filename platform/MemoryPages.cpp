#include "platform/MemoryPages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

void MakePages(void* AData, size_t ABytes) {
  if (!AData || ABytes == 0) return;
  const long pageSize = sysconf(_SC_PAGESIZE);
  const uintptr_t page = pageSize > 0 ? static_cast<uintptr_t>(pageSize) : 4096;
  const uintptr_t start = reinterpret_cast<uintptr_t>(AData);
  const uintptr_t end = start + ABytes;
  // The call takes whole pages: the part of a page before the first whole
  // one is written instead.
  const uintptr_t first = (start + page - 1) & ~(page - 1);
  if (first < end && madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE) == 0) {
    std::memset(AData, 0, first - start);
    return;
  }
  std::memset(AData, 0, ABytes);
}
