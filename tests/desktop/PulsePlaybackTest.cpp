// Playing through PulseAudio: a tone written to the desktop's speakers comes
// back through their monitor; bad sinks and closed streams are reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "DesktopTestSupport.h"
#include "platform/pulse/PulseDevices.h"
#include "platform/pulse/PulsePlayback.h"
#include "platform/pulse/PulseRecord.h"

using namespace desktop_test;

// Records the sink's monitor while playing into the sink, so the check covers the sound that
// reached the speakers, not just the success of each call.
TEST(PulsePlayback, PlayedToneComesBackThroughTheSinkMonitor) {
  std::vector<TPulseDevice> sinks, sources;
  ASSERT_TRUE(ListPulseSinks(sinks)) << "start the desktop with scripts/desktop-start";
  EXPECT_TRUE(std::any_of(sinks.begin(), sinks.end(), [](const TPulseDevice& ASink) {
    return ASink.Name == "speakers" && ASink.Description == "Speakers";
  }));
  ASSERT_TRUE(ListPulseSources(sources));
  auto monitor = std::find_if(sources.begin(), sources.end(),
                              [](const TPulseDevice& ASource) { return ASource.Name == "speakers.monitor"; });
  ASSERT_NE(monitor, sources.end());

  const TAudioFormat format{44100, 2, sfS16};
  TPulseRecordStream recording;
  // Opened before playback so that the start of the tone is captured too. 17640 bytes are a tenth
  // of a second: 44100 frames x 4 bytes / 10.
  ASSERT_TRUE(recording.Open(monitor->Index, format, 17640));
  TPulsePlayStream playing;
  const TPlatformResult opened = playing.Open(format, "speakers");
  ASSERT_TRUE(opened) << opened.Text;

  // 1.5 s of 880 Hz, written in tenths.
  std::vector<int16_t> tenth(4410 * 2);
  // n counts frames across all blocks, so the sine runs on from one block to the next.
  for (int block = 0, n = 0; block < 15; ++block) {
    for (size_t i = 0; i < tenth.size(); i += 2, ++n)
      tenth[i] = tenth[i + 1] = static_cast<int16_t>(8000 * std::sin(2 * std::numbers::pi * 880 * n / 44100.0));
    const TPlatformResult written = playing.Write(tenth.data(), tenth.size() * sizeof(int16_t));
    ASSERT_TRUE(written) << written.Text;
  }
  // Draining waits for the buffered sound to play; closing first could cut off the end of the
  // tone.
  const TPlatformResult drained = playing.Drain();
  ASSERT_TRUE(drained) << drained.Text;
  playing.Close();

  // What the monitor recorded meanwhile (the recording holds it).
  std::vector<uint8_t> bytes(static_cast<size_t>(format.BytesPerSecond()));
  // One second is read of the 1.5 s played, which leaves room for silence before the tone.
  ASSERT_TRUE(recording.Read(bytes.data(), bytes.size()));
  std::vector<double> left;
  // Takes the left sample of each 4-byte frame, low byte first; the cast restores the sign: C0 E0
  // gives 0xE0C0, which becomes -8000.
  for (size_t i = 0; i + 3 < bytes.size(); i += 4) left.push_back(static_cast<int16_t>(bytes[i] | bytes[i + 1] << 8));
  EXPECT_TRUE(HasTone(left, 880, 44100));
}

TEST(PulsePlayback, ReportsAnUnknownSinkAndAClosedStream) {
  TPulsePlayStream playing;
  const TPlatformResult opened = playing.Open({44100, 2, sfS16}, "no-such-sink");
  EXPECT_EQ(opened.Outcome, psFailed);
  EXPECT_NE(opened.Text.find("No such entity"), std::string::npos) << opened.Text;
  EXPECT_FALSE(playing.IsOpen());
  const int16_t silence[4] = {};
  // After the failed open, Write and Drain must report failure themselves.
  EXPECT_EQ(playing.Write(silence, sizeof silence).Outcome, psFailed);
  EXPECT_EQ(playing.Drain().Outcome, psFailed);
  // PulseAudio carries at most 32 channels, so 40 count as unsupported, not as a failed
  // connection.
  EXPECT_EQ(playing.Open({44100, 40, sfS16}).Outcome, psUnsupported);
}
