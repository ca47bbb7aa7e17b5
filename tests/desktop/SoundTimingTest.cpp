// Sound in time with the picture: a square flashes and a beep goes into the
// default output once a second (tamblor-av-marks); tamblor-convert records
// the screen with what the computer plays, alone and mixed with the
// microphone, at the same time; each beep must lie near its flash in the
// files, and the offset must not wander. Short (15 s), as the desktop tests
// run in CI; the hour is bench/av-drift.sh's.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "DesktopTestSupport.h"

using namespace desktop_test;

namespace {

double Value(const std::string& AText, const std::string& AKey) {
  const size_t at = AText.find("\n" + AKey + " ");
  return at == std::string::npos ? 1e9 : std::atof(AText.c_str() + at + AKey.size() + 2);
}

}  // namespace

TEST(SoundTiming, BeepsStayWithTheirFlashesAloneAndMixed) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "start the desktop with scripts/desktop-start";
  TTempFolder folder("timing");
  const std::string dir = folder.Path().string();
  // The marks begin three seconds after their start (two of silence while
  // their stream settles, then one); the recordings start with them, so
  // that the first marks meet a running screen grabber and sound source.
  TChildProcess marks;
  ASSERT_TRUE(
      marks.Start({TAMBLOR_AV_MARKS, "--seconds", "16", "--at", "100,100", "--size", "64"}, {}, dir + "/marks.out"));
  const char* sounds[] = {"system", "mic+system"};
  TChildProcess recordings[2];
  // Frames keep their own time stamps, as the recorder's do ("-vsync vfr"):
  // at a constant rate the grabber's first two frames, which share a slot,
  // push every later picture one frame late.
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(
        recordings[i].Start({TAMBLOR_CONVERT, "--input", std::string("video=0:audio=") + sounds[i], "--input-options",
                             "-f gdicapture -framerate 30 -capture_offset 0,0 -s 640,360 -capture_flags 0", "--output",
                             dir + "/" + std::to_string(i) + ".mp4", "--output-options",
                             "-c:v libx264rgb -preset ultrafast -g 30 -vsync vfr -c:a aac -b:a 128k -ar 44100"},
                            {}, dir + "/" + std::to_string(i) + ".log"));
  ASSERT_TRUE(
      WaitUntil([&] { return CommandOutput("cat '" + dir + "/marks.out'").find("ready") != std::string::npos; }));
  std::this_thread::sleep_for(std::chrono::seconds(12));
  for (TChildProcess& recording : recordings) kill(recording.Pid(), SIGINT);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(sounds[i]);
    ASSERT_TRUE(WaitUntil([&] { return !recordings[i].Running(); }, 15000));
    EXPECT_EQ(recordings[i].ExitCode(), 0) << CommandOutput("cat '" + dir + "/" + std::to_string(i) + ".log'");
    const std::string offsets = "\n" + CommandOutput(std::string(TAMBLOR_AV_OFFSETS) + " '" + dir + "/" +
                                                     std::to_string(i) + ".mp4' 100,100 64");
    EXPECT_GE(Value(offsets, "marks"), 9) << offsets;
    // The flash shows in the first frame grabbed after it, up to a frame
    // (33 ms) late, so a single offset is off by up to that much: the
    // beep must lie within 40 ms of its flash by the start's and the end's
    // best marks, and no mark more than a frame beyond.
    EXPECT_LT(std::abs(Value(offsets, "start_ms")), 40) << offsets;
    EXPECT_LT(std::abs(Value(offsets, "end_ms")), 40) << offsets;
    EXPECT_LT(Value(offsets, "worst_ms"), 40 + 1000.0 / 30) << offsets;
    EXPECT_LT(std::abs(Value(offsets, "drift_ms")), 20) << offsets;
  }
}
