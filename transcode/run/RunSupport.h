// Small helpers shared by the conversion run's files: media type names and
// the timestamp texts of the debug-timestamps lines.
#pragma once

#include <cinttypes>
#include <cstdio>
#include <string>

#include "foundation/binding/FFEntries.h"

// "Video", "Audio", "Data", "Subtitle", "Attachment" or "Unknown", as the
// stream mapping and the encoder errors name media types.
inline const char* MediaTypeLabel(AVMediaType AType) {
  switch (AType) {
    case AVMEDIA_TYPE_VIDEO:
      return "Video";
    case AVMEDIA_TYPE_AUDIO:
      return "Audio";
    case AVMEDIA_TYPE_DATA:
      return "Data";
    case AVMEDIA_TYPE_SUBTITLE:
      return "Subtitle";
    case AVMEDIA_TYPE_ATTACHMENT:
      return "Attachment";
    default:
      return "Unknown";
  }
}

// The lower-case name av_get_media_type_string gives, or "?".
inline const char* MediaTypeString(AVMediaType AType) {
  const char* name = ff::av_get_media_type_string(AType);
  return name ? name : "?";
}

// A timestamp as a number, "NOPTS" when absent.
inline std::string TsText(int64_t ATs) {
  if (ATs == AV_NOPTS_VALUE) return "NOPTS";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%" PRId64, ATs);
  return buffer;
}

// A timestamp in seconds of ATimeBase ("%.6g"), "NOPTS" when absent.
inline std::string TsTimeText(int64_t ATs, AVRational ATimeBase) {
  if (ATs == AV_NOPTS_VALUE) return "NOPTS";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.6g", av_q2d(ATimeBase) * static_cast<double>(ATs));
  return buffer;
}

// Video sync methods ("-vsync"); variable-constant is chosen automatically
// only, for a constant rate that may skip the leading gap.
constexpr int kVsyncAuto = -1;
constexpr int kVsyncPassthrough = 0;
constexpr int kVsyncCfr = 1;
constexpr int kVsyncVfr = 2;
constexpr int kVsyncVscfr = 0xfe;
constexpr int kVsyncDrop = 0xff;
