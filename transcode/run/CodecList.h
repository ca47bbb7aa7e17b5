// The lists of open codecs of a task: the output streams whose encoder is
// open and the input streams whose decoder is open. Every task's lists are
// guarded by one process-wide lock, so that several tasks may open and
// close codecs at the same time and a run can close whatever it left open,
// whatever happened.
//
// Thread contract: any thread; every operation takes CodecListLock for its
// whole duration (a close-all also while it closes), so the closer passed
// to CloseAll must not touch a codec list itself.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>

// The one lock of every task's codec lists. Lives until the process ends.
std::mutex& CodecListLock();

namespace codec_list_detail {
// Nodes in every list of the process; CodecListLock guards it.
std::size_t& OpenNodes();
}  // namespace codec_list_detail

// Codecs still listed as open in any task of the process.
std::size_t OpenCodecCount();

template <class TStream>
class TCodecList {
public:
  TCodecList() = default;
  TCodecList(const TCodecList&) = delete;
  TCodecList& operator=(const TCodecList&) = delete;
  ~TCodecList() {
    std::lock_guard<std::mutex> guard(CodecListLock());
    codec_list_detail::OpenNodes() -= FNodes.size();
  }

  // After a codec was opened: the stream goes to the head.
  void Add(TStream* AStream) {
    std::lock_guard<std::mutex> guard(CodecListLock());
    FNodes.push_front(AStream);
    ++codec_list_detail::OpenNodes();
  }
  // After a codec was closed normally.
  void Remove(TStream* AStream) {
    std::lock_guard<std::mutex> guard(CodecListLock());
    auto it = std::find(FNodes.begin(), FNodes.end(), AStream);
    if (it == FNodes.end()) return;
    FNodes.erase(it);
    --codec_list_detail::OpenNodes();
  }
  // Closes every listed codec with AClose and empties the list.
  void CloseAll(const std::function<void(TStream&)>& AClose) {
    std::lock_guard<std::mutex> guard(CodecListLock());
    while (!FNodes.empty()) {
      TStream* stream = FNodes.front();
      FNodes.pop_front();
      --codec_list_detail::OpenNodes();
      AClose(*stream);
    }
  }
  std::size_t Count() const {
    std::lock_guard<std::mutex> guard(CodecListLock());
    return FNodes.size();
  }

private:
  std::list<TStream*> FNodes;
};
