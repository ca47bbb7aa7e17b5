// Move-only owner of an FFmpeg dictionary.
//
// Thread contract: one owner thread at a time, like the dictionary itself.
#pragma once

#include <string>
#include <utility>

#include "foundation/binding/FFEntries.h"

class TDictionary {
public:
  TDictionary() = default;
  TDictionary(const TDictionary&) = delete;
  TDictionary& operator=(const TDictionary&) = delete;
  TDictionary(TDictionary&& AOther) noexcept : FDict(std::exchange(AOther.FDict, nullptr)) {}
  TDictionary& operator=(TDictionary&& AOther) noexcept {
    if (this != &AOther) {
      Reset();
      FDict = std::exchange(AOther.FDict, nullptr);
    }
    return *this;
  }
  ~TDictionary() { Reset(); }

  void Reset() {
    // A dictionary is only ever filled through avutil, so when it holds
    // anything av_dict_free is bound.
    if (FDict) ff::av_dict_free(&FDict);
  }
  // Hands the dictionary over to a call that takes ownership.
  AVDictionary* Release() { return std::exchange(FDict, nullptr); }
  // For the FFmpeg calls that fill or consume a dictionary in place.
  AVDictionary** Address() { return &FDict; }
  AVDictionary* Get() const { return FDict; }
  bool Empty() const { return !FDict || ff::av_dict_count(FDict) == 0; }
  int Count() const { return FDict ? ff::av_dict_count(FDict) : 0; }

  // Returns 0 or a negative FFmpeg error code.
  int Set(const char* AKey, const char* AValue, int AFlags = 0) {
    return ff::av_dict_set(&FDict, AKey, AValue, AFlags);
  }
  // The value of AKey (exact case), or null.
  const char* Value(const char* AKey) const {
    const AVDictionaryEntry* e = FDict ? ff::av_dict_get(FDict, AKey, nullptr, AV_DICT_MATCH_CASE) : nullptr;
    return e ? e->value : nullptr;
  }
  // Copies every entry of AFrom into this one (0 or a negative code).
  int Merge(const TDictionary& AFrom, int AFlags = 0) {
    return AFrom.FDict ? ff::av_dict_copy(&FDict, AFrom.FDict, AFlags) : 0;
  }

private:
  AVDictionary* FDict = nullptr;
};
