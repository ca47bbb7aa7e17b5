// The texts a recording session hands to the engine and shows: the output
// file name, the input and output argument strings, the progress line.
// Pure functions, so that every byte of them can be checked in tests.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

// The items of cbbVideoRate, in their order; the fourth is the default.
const std::vector<std::string>& VideoRateItems();
constexpr int DefaultVideoRateIndex = 3;
// The items of cboSampleRate; the first is the default.
const std::vector<std::string>& SampleRateItems();

// AFolder, a "/" unless it already ends with one, the local time ANow as
// "yymmddhhmmss" and "Tamblor.mp4"; with ANumber above 1, "Tamblor (2).mp4"
// and so on (a second recording started within the same second).
std::string OutputFileName(const std::string& AFolder, const std::tm& ANow, int ANumber = 1);

// The first of the external AAC encoders that AEncoderExists finds, else
// FFmpeg's own "aac -strict experimental" (two options in the string).
std::string ChooseAacEncoder(const std::function<bool(const std::string&)>& AEncoderExists);

// The input options of the capture device. APauseHandle is the handle of
// the session's pause flag in the engine's PauseFlagRegistry; ARestoreToken
// (Wayland: the portal's token for the screen chosen before) is passed on
// only when it is one plain word. An empty AWH leaves the size to the device
// (the whole screen it records).
std::string BuildInputOptions(int64_t APauseHandle, const std::string& ALeftTop, const std::string& AWH,
                              const std::string& ASampleRate, bool AStereo, const std::string& ARestoreToken = "");
// The output options: AAC sound, H.264 at AVideoRate, title metadata. The
// video is RGB (High 4:4:4 Predictive) unless ACompatible asks for 4:2:0 in
// the High profile, which hardware decoders and other systems' players take.
std::string BuildOutputOptions(const std::string& AAacEncoder, const std::string& AVideoRate, bool ACompatible = false);

// "Frame number: %d; FPS: %d; Size: %d; Time: %d", then the recording's
// health where it is not good: "; Dropped: %d" frames, and "; A/V: %+.1f s"
// when the sound's offset against the picture (AAVOffset, microseconds)
// reaches a twentieth of a second, the least it shows in tenths.
std::string ProgressLine(int AFrameNumber, int AFPS, int64_t ACurrentSize, int64_t ACurrentDuration,
                         int64_t ADroppedFrames = 0, int64_t AAVOffset = 0);
