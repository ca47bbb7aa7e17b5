#include "app/recorder/SessionStrings.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <string>

const std::vector<std::string>& VideoRateItems() {
  static const std::vector<std::string> items{"200k", "300k", "500k", "1000k", "2000k", "5000k",
                                              "1m",   "2m",   "3m",   "4m",    "5m"};
  return items;
}

const std::vector<std::string>& SampleRateItems() {
  static const std::vector<std::string> items{"44100", "22050", "11025", "8000"};
  return items;
}

std::string OutputFileName(const std::string& AFolder, const std::tm& ANow, int ANumber) {
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%y%m%d%H%M%S", &ANow);
  std::string name = AFolder;
  if (name.empty() || name.back() != '/') name += '/';
  return name + stamp + (ANumber > 1 ? "Tamblor (" + std::to_string(ANumber) + ").mp4" : "Tamblor.mp4");
}

std::string ChooseAacEncoder(const std::function<bool(const std::string&)>& AEncoderExists) {
  for (const char* name : {"libfdk_aac", "libaacplus", "libfaac", "libvo_aacenc"})
    if (AEncoderExists(name)) return name;
  return "aac -strict experimental";
}

std::string BuildInputOptions(int64_t APauseHandle, const std::string& ALeftTop, const std::string& AWH,
                              const std::string& ASampleRate, bool AStereo, const std::string& ARestoreToken) {
  // The token comes from the settings file: only a plain word may become an
  // option value, never more options.
  const bool plainToken = !ARestoreToken.empty() && ARestoreToken.size() <= 256 &&
                          std::all_of(ARestoreToken.begin(), ARestoreToken.end(), [](unsigned char AChar) {
                            return std::isalnum(AChar) || AChar == '-' || AChar == '_' || AChar == '.';
                          });
  // The frame rate goes to the device as "-framerate", not as the input's
  // "-r": "-r" would also make the reader renumber the frames at that rate,
  // so every frame the grabber could not deliver in time would pull the
  // picture ahead of the sound. With the device's own time stamps a gap
  // stays a gap and the encoder repeats the frame before it.
  return "-f gdicapture -pause_pointer " + std::to_string(APauseHandle) + " -capture_offset " + ALeftTop +
         " -capture_flags +showframe+client+cursor" + (AWH.empty() ? "" : " -s " + AWH) + " -framerate 15" + " -ar " +
         ASampleRate + " -ac " + (AStereo ? "2" : "1") + " -sample_fmt s16" +
         (plainToken ? " -restore_token " + ARestoreToken : "");
}

std::string BuildOutputOptions(const std::string& AAacEncoder, const std::string& AVideoRate, bool ACompatible) {
  // "-profile:v high" is only a ceiling: ultrafast alone leaves out the
  // 8x8 transform and the stream comes out as Constrained Baseline.
  // 4:2:0 wants an even width and height, and an area may have any: the
  // last column or row of an odd one is left out (the crop only moves
  // pointers, it copies nothing).
  const std::string video = ACompatible ? "libx264 -pix_fmt yuv420p -profile:v high -x264-params 8x8dct=1"
                                          " -vf crop=trunc(iw/2)*2:trunc(ih/2)*2:0:0"
                                        : "libx264rgb";
  // "-vsync vfr": a picture the device marks as repeated is held by the time
  // stamps instead of being encoded again, so a still screen costs next to
  // nothing (a key frame still comes every 15 frames' time, 22 on a still screen). "-tune
  // zerolatency": with pictures that far apart, the encoder's frame threads
  // held each one back by seconds, so a crash lost up to two seconds of the
  // fragmented file instead of one; sliced threads hand every picture out
  // at once.
  return "-c:a " + AAacEncoder + " -b:a 192k -ar 44100" +
         "   -max_muxing_queue_size 999999 -metadata title=Tamblor录制 -c:v " + video + "  -preset   ultrafast  -b:v " +
         AVideoRate + "   -g 15 -tune zerolatency -vsync vfr   ";
}

std::string ProgressLine(int AFrameNumber, int AFPS, int64_t ACurrentSize, int64_t ACurrentDuration,
                         int64_t ADroppedFrames, int64_t AAVOffset) {
  char line[224];
  int length = std::snprintf(line, sizeof line, "Frame number: %d; FPS: %d; Size: %" PRId64 "; Time: %" PRId64,
                             AFrameNumber, AFPS, ACurrentSize, ACurrentDuration);
  if (ADroppedFrames > 0)
    length += std::snprintf(line + length, sizeof line - length, "; Dropped: %" PRId64, ADroppedFrames);
  if (AAVOffset >= 50000 || AAVOffset <= -50000)
    std::snprintf(line + length, sizeof line - length, "; A/V: %+.1f s", static_cast<double>(AAVOffset) / 1e6);
  return line;
}
