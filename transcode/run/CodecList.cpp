#include "transcode/run/CodecList.h"

std::mutex& CodecListLock() {
  // Never destroyed: a task freed during program exit still takes it.
  static std::mutex* lock = new std::mutex;
  return *lock;
}

std::size_t& codec_list_detail::OpenNodes() {
  static std::size_t count = 0;
  return count;
}

std::size_t OpenCodecCount() {
  std::lock_guard<std::mutex> guard(CodecListLock());
  return codec_list_detail::OpenNodes();
}
