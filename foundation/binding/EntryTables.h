// Per-library tables of entry points: the name looked up in the module and
// the setter of its variable in namespace ff.
#pragma once

#include <span>

struct TEntryPoint {
  const char* Name;
  bool Required;
  void (*Set)(void* AAddress);  // null address = unbind
};

std::span<const TEntryPoint> AvUtilEntries();
std::span<const TEntryPoint> SwScaleEntries();
std::span<const TEntryPoint> SwResampleEntries();
std::span<const TEntryPoint> AvCodecEntries();
std::span<const TEntryPoint> AvFormatEntries();
std::span<const TEntryPoint> AvFilterEntries();
std::span<const TEntryPoint> AvDeviceEntries();
std::span<const TEntryPoint> LibCEntries();
std::span<const TEntryPoint> LibMFXEntries();
