// The capture device on a Wayland desktop: the screen through the desktop
// portal and PipeWire, recorded with the recorder's strings (the file
// ffprobe reads, its picture and tone), a still screen that still fills
// every slot, an area cut out to the pixel, and a stream that goes away.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "../unit/CaptureTestSupport.h"
#include "../unit/RunTestSupport.h"
#include "WaylandSupport.h"
#include "capture/GdiCapture.h"
#include "foundation/PauseFlagRegistry.h"

using namespace desktop_test;
using namespace run_test;
using namespace wayland_test;

namespace {

// The recorder's input string for the whole 1280x720 monitor.
std::string RecorderInput(int32_t APauseHandle) {
  return "-f gdicapture -pause_pointer " + std::to_string(APauseHandle) +
         " -capture_offset 0,0 -capture_flags +showframe+client+cursor -s 1280,720 -framerate 15 -ar 44100 -ac 2 "
         "-sample_fmt s16";
}

void RequireWayland() {
  ASSERT_NE(std::getenv("WAYLAND_DISPLAY"), nullptr)
      << "run on the Wayland desktop: scripts/wayland-run (see README, tests)";
}

class WaylandRecording : public RunTest {
protected:
  void SetUp() override {
    RequireWayland();
    RunTest::SetUp();
    register_gdicapture();
  }

  // Records ASeconds with the recorder's strings into AName; the path. The
  // output's own time limit ends it, so that the file's length does not
  // depend on how fast a busy machine reacts to a stop.
  std::string Record(const std::string& AName, int ASeconds, const std::string& ASource = "video=0:audio=-1") {
    TPauseFlagRegistration flag;
    const std::string file = Path(AName);
    OpenInput(RecorderInput(flag.Handle()), ASource);
    OpenOutput(std::string(kRecorderOutput) + " -t " + std::to_string(ASeconds), file);
    RunToEnd(60000 + ASeconds * 2000);
    EXPECT_FALSE(FTask->FatalException()) << FTask->FatalMessage();
    return file;
  }
};

// Decoded frame AIndex of a recording as rgb24.
std::vector<uint8_t> DecodedFrame(const std::string& AFile, int AIndex) {
  return CommandBytes("ffmpeg -v error -i '" + AFile + "' -vf 'select=eq(n\\," + std::to_string(AIndex) +
                      ")' -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
}

bool Near(const uint8_t* ARgb, uint32_t AColour, int ATolerance = 24) {
  return std::abs(ARgb[0] - static_cast<int>(AColour >> 16)) < ATolerance &&
         std::abs(ARgb[1] - static_cast<int>((AColour >> 8) & 0xFF)) < ATolerance &&
         std::abs(ARgb[2] - static_cast<int>(AColour & 0xFF)) < ATolerance;
}

}  // namespace

TEST_F(WaylandRecording, FiveSecondsOfScreenAndToneWithTheRecordersStrings) {
  TPatternClient client;
  ASSERT_TRUE(client.Start({"--fps", "30"}));
  const std::string file = Record("recording.mp4", 5);

  const nlohmann::json probe = Probe(file);
  ASSERT_FALSE(probe.is_null()) << "ffprobe cannot read " << file;
  const nlohmann::json* video = StreamOf(probe, "video");
  const nlohmann::json* audio = StreamOf(probe, "audio");
  ASSERT_TRUE(video && audio);
  EXPECT_EQ((*video)["codec_name"], "h264");
  EXPECT_EQ((*video)["width"], ScreenWidth);
  EXPECT_EQ((*video)["height"], ScreenHeight);
  EXPECT_EQ((*video)["r_frame_rate"], "15/1");
  const int frames = std::stoi((*video)["nb_frames"].get<std::string>());
  EXPECT_NEAR(frames, 75, 5) << "video " << Number((*video)["duration"]) << " s";
  EXPECT_EQ((*audio)["codec_name"], "aac");
  EXPECT_NEAR(Number((*audio)["start_time"]), Number((*video)["start_time"]), 0.1);

  // Known colours at known places: the middle of each quadrant, clear of the
  // square's band and of the counter, in frames at the start, middle and end.
  for (const int index : {1, frames / 2, frames - 2}) {
    const std::vector<uint8_t> frame = DecodedFrame(file, index);
    ASSERT_EQ(frame.size(), size_t{ScreenWidth} * ScreenHeight * 3) << "frame " << index;
    for (const auto& [x, y] : {std::pair{320, 180}, {960, 180}, {320, 560}, {960, 560}})
      EXPECT_TRUE(Near(&frame[(size_t(y) * ScreenWidth + x) * 3], QuadrantColour(x, y)))
          << "frame " << index << " at " << x << "," << y;
  }

  const std::vector<uint8_t> pcm = CommandBytes("ffmpeg -v error -i '" + file + "' -ss 1 -t 2 -ac 1 -f s16le -");
  std::vector<double> samples;
  for (size_t i = 0; i + 1 < pcm.size(); i += 2) samples.push_back(static_cast<int16_t>(pcm[i] | pcm[i + 1] << 8));
  ASSERT_GT(samples.size(), 44100u);
  EXPECT_TRUE(HasTone(samples, 440, 44100));
}

TEST_F(WaylandRecording, StillScreenStillFillsEverySlot) {
  // The compositor sends nothing once the picture stops changing: the
  // device repeats the last one at every slot.
  TPatternClient client;
  ASSERT_TRUE(client.Start({"--fps", "30", "--static-after", "1"}));
  // The picture alone: the test desktop's tone source has no clock of its
  // own, and PipeWire runs it under the screen cast's source, which stands
  // still with the screen (a sound card has its own clock).
  const std::string file = Record("still.mp4", 30, "video=0");
  const nlohmann::json probe = Probe(file);
  ASSERT_FALSE(probe.is_null()) << "ffprobe cannot read " << file;
  const nlohmann::json* video = StreamOf(probe, "video");
  ASSERT_TRUE(video);
  EXPECT_NEAR(std::stoi((*video)["nb_frames"].get<std::string>()), 450, 5);
  EXPECT_NEAR(Number(probe["format"]["duration"]), 30, 0.3);
}

TEST_F(WaylandRecording, StreamGoneDuringARecordingLeavesAPlayableFile) {
  TPatternClient client;
  ASSERT_TRUE(client.Start({"--fps", "30"}));
  TLogLines lines(llInfo);
  TPauseFlagRegistration flag;
  const std::string file = Path("gone.mp4");
  OpenInput(RecorderInput(flag.Handle()), "video=0:audio=-1");
  OpenOutput(kRecorderOutput, file);
  FTask->StartConvert(true);
  ASSERT_TRUE(FReports->WaitDuration(2000000, 30000));
  std::string nodes;
  ASSERT_TRUE(DestroyScreenCastNode(nodes)) << "no screen-cast node in:\n" << nodes;
  ASSERT_TRUE(FReports->WaitTerminated(30000)) << "the run did not end after the stream went away";
  FTask->Stop(true);
  EXPECT_FALSE(FTask->FatalException()) << FTask->FatalMessage();
  EXPECT_TRUE(lines.Contains("Screen capture ended:"));

  const nlohmann::json probe = Probe(file);
  ASSERT_FALSE(probe.is_null()) << "ffprobe cannot read " << file;
  ASSERT_TRUE(StreamOf(probe, "video") && StreamOf(probe, "audio"));
  EXPECT_GE(Number(probe["format"]["duration"]), 1.5);
  const std::vector<uint8_t> errors = CommandBytes("ffmpeg -v error -i '" + file + "' -f null - 2>&1");
  EXPECT_TRUE(errors.empty()) << std::string(errors.begin(), errors.end());
}

namespace {

class WaylandCapture : public capture_test::CaptureTest {
protected:
  void SetUp() override {
    RequireWayland();
    CaptureTest::SetUp();
  }

  std::string Logged() {
    std::string text;
    for (const std::string& line : DeliveredTexts()) text += line + "\n";
    return text;
  }

  // The first frame the device delivers (its packet's bytes).
  std::vector<uint8_t> FirstFrame() {
    TPacketPtr packet(ff::av_packet_alloc());
    for (int tries = 0; tries < 20; ++tries) {
      const int result = ff::av_read_frame(FInput.get(), packet.get());
      if (result == AVERROR(EAGAIN)) continue;
      if (result < 0) break;
      if (packet->stream_index == 0) return {packet->data, packet->data + packet->size};
      ff::av_packet_unref(packet.get());
    }
    return {};
  }
};

}  // namespace

TEST_F(WaylandCapture, AreaComesOutExactlyAsCut) {
  TPatternClient client;
  // Moving, so that the compositor sends pictures: only the counter and
  // the square's band change, and the areas stay clear of both.
  ASSERT_TRUE(client.Start({"--fps", "30"}));
  struct TCase {
    int Left, Top, Width, Height;
  };
  // Across the quadrants' corner (clear of the square's band and the
  // counter); over the right and bottom edges, whose outside comes out black.
  for (const TCase& area : {TCase{600, 250, 101, 70}, TCase{590, 400, 100, 100}, TCase{1200, 650, 100, 100}}) {
    SCOPED_TRACE(std::to_string(area.Left) + "," + std::to_string(area.Top) + " " + std::to_string(area.Width) + "x" +
                 std::to_string(area.Height));
    ASSERT_EQ(Open("video=0", {{"capture_offset", std::to_string(area.Left) + "," + std::to_string(area.Top)},
                               {"video_size", std::to_string(area.Width) + "x" + std::to_string(area.Height)},
                               {"framerate", "15"},
                               {"capture_flags", "+cursor"}}),
              0)
        << Logged();
    const AVCodecParameters* par = FInput->streams[0]->codecpar;
    EXPECT_EQ(par->width, area.Width);
    EXPECT_EQ(par->height, area.Height);
    EXPECT_EQ(par->format, AV_PIX_FMT_BGR0);
    const std::vector<uint8_t> frame = FirstFrame();
    ASSERT_EQ(frame.size(), size_t(area.Width) * area.Height * 4);
    int wrong = 0;
    for (int y = 0; y < area.Height; ++y)
      for (int x = 0; x < area.Width; ++x)
        wrong += PixelOf(frame.data(), area.Width * 4, x, y) != QuadrantColour(area.Left + x, area.Top + y);
    EXPECT_EQ(wrong, 0);
    FInput.reset();
  }
}

TEST_F(WaylandCapture, WindowIsRefusedWithAClearMessage) {
  EXPECT_EQ(Open("video=0x1234"), AVERROR(EIO));
  EXPECT_NE(Logged().find("a single window cannot be recorded on this desktop"), std::string::npos) << Logged();
}

TEST_F(WaylandCapture, RestoreTokenOpensTheSameScreenAgain) {
  TPatternClient client;
  ASSERT_TRUE(client.Start({"--fps", "30"}));
  ASSERT_EQ(Open("video=0", {{"framerate", "15"}}), 0) << Logged();
  const std::string token = gdicapture_restore_token();
  ASSERT_FALSE(token.empty()) << "the portal gave no restore token";
  FInput.reset();
  // The token opens the next session, which hands out one for the one
  // after (the portal may give the same again).
  ASSERT_EQ(Open("video=0", {{"framerate", "15"}, {"restore_token", token}}), 0) << Logged();
  EXPECT_EQ(FInput->streams[0]->codecpar->width, ScreenWidth);
  const std::vector<uint8_t> frame = FirstFrame();
  ASSERT_EQ(frame.size(), size_t{ScreenWidth} * ScreenHeight * 4);
  EXPECT_EQ(PixelOf(frame.data(), ScreenWidth * 4, 960, 560), 0xFFFFFFu);
  EXPECT_FALSE(gdicapture_restore_token().empty());
}
