// Small helpers shared by the files that open a task's inputs and outputs.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "foundation/binding/FFEntries.h"

// Marks a blocking library call for a watchdog: the stamp is the clock when
// the call starts and "not started" (the largest value) once it returned,
// so that a later, unguarded library call is never taken for a slow one.
class TWatchdogStamp {
public:
  explicit TWatchdogStamp(std::atomic<int64_t>& AStamp) : FStamp(AStamp) { FStamp = ff::av_gettime_relative(); }
  ~TWatchdogStamp() { FStamp = INT64_MAX; }
  TWatchdogStamp(const TWatchdogStamp&) = delete;
  TWatchdogStamp& operator=(const TWatchdogStamp&) = delete;

private:
  std::atomic<int64_t>& FStamp;
};

// Runs a function when the scope is left, unless dismissed.
template <class F>
class TScopeExit {
public:
  explicit TScopeExit(F AFunc) : FFunc(std::move(AFunc)) {}
  ~TScopeExit() {
    if (FActive) FFunc();
  }
  TScopeExit(const TScopeExit&) = delete;
  TScopeExit& operator=(const TScopeExit&) = delete;
  void Dismiss() { FActive = false; }

private:
  F FFunc;
  bool FActive = true;
};

// Dictionaries handed to a library call that replaces each one with what it
// did not consume; whatever they hold at the end is freed.
struct TDictionaryArray {
  std::vector<AVDictionary*> items;
  TDictionaryArray() = default;
  TDictionaryArray(const TDictionaryArray&) = delete;
  TDictionaryArray& operator=(const TDictionaryArray&) = delete;
  ~TDictionaryArray() {
    for (AVDictionary*& d : items) ff::av_dict_free(&d);
  }
};

// "video", "audio", ... as the library names media types; "unknown" else.
inline const char* MediaTypeName(AVMediaType AType) {
  const char* name = ff::av_get_media_type_string(AType);
  return name ? name : "unknown";
}

// A codec tag given as a number, or as up to four characters.
uint32_t CodecTagFromText(const std::string& AText);

// A graph pad as logs name it: "filter", or "filter:pad" for a filter with
// several pads on that side.
std::string DescribeFilterLink(const AVFilterInOut* AInOut, bool AInput);
