// The capture device on a Wayland desktop: the screen through the desktop
// portal and PipeWire, recorded with the recorder's strings (the file
// ffprobe reads, its picture and tone), a still screen that still fills
// every slot, an area cut out to the pixel, and a stream that goes away.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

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

// Row AY of every frame of a recording played at 15 frames a second, as
// rgb24.
std::vector<uint8_t> DecodedRows(const std::string& AFile, int AY) {
  return CommandBytes("ffmpeg -v error -i '" + AFile + "' -vf 'fps=15,crop=" + std::to_string(ScreenWidth) +
                      ":1:0:" + std::to_string(AY) + "' -f rawvideo -pix_fmt rgb24 -");
}

// The pattern client's frame counter from the middle row of its cells.
long CounterOf(const uint8_t* ARgbRow) {
  long counter = 0;
  for (int bit = 0; bit < 16; ++bit) counter = counter << 1 | (ARgbRow[size_t(bit * 32 + 16) * 3 + 1] > 128);
  return counter;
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

  const std::vector<double> samples = DecodedSound(file, "1", "2");
  ASSERT_GT(samples.size(), 44100u);
  EXPECT_TRUE(HasTone(samples, 440, 44100));
}

TEST_F(WaylandRecording, StillScreenFillsEverySlotWithoutBeingEncodedAgain) {
  // The compositor sends nothing once the picture stops changing: the
  // device holds the last one at every slot, the sound goes on, and the
  // still pictures are not converted and encoded again.
  TPatternClient client;
  ASSERT_TRUE(client.Start({"--fps", "30", "--static-after", "1"}));
  const std::string file = Record("still.mp4", 30);
  const nlohmann::json probe = Probe(file);
  ASSERT_FALSE(probe.is_null()) << "ffprobe cannot read " << file;
  const nlohmann::json* video = StreamOf(probe, "video");
  const nlohmann::json* audio = StreamOf(probe, "audio");
  ASSERT_TRUE(video && audio);
  EXPECT_NEAR(Number(probe["format"]["duration"]), 30, 0.3);
  EXPECT_NEAR(Number((*video)["duration"]), 30, 0.3);
  EXPECT_NEAR(Number((*audio)["duration"]), 30, 0.5);
  EXPECT_NEAR(Number((*audio)["start_time"]), Number((*video)["start_time"]), 0.1);
  // Written: the moving second and a key frame every second and a half, not
  // 15 pictures a second.
  EXPECT_LE(PacketsOf(file, "v").size(), 100u);

  // Played at 15 frames a second: 450 frames, each showing the counter and
  // the square of one frame of the client, frames in order, moving at the
  // start and then still at the last frame the client showed.
  const std::vector<uint8_t> counterRow = DecodedRows(file, CounterRows / 2);
  const std::vector<uint8_t> squareRow = DecodedRows(file, SquareTop + 16);
  const size_t rowBytes = size_t{ScreenWidth} * 3;
  ASSERT_EQ(counterRow.size(), squareRow.size());
  const size_t frames = counterRow.size() / rowBytes;
  EXPECT_NEAR(static_cast<double>(frames), 450, 5);
  long last = -1;
  int distinct = 0;
  for (size_t f = 0; f < frames; ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    const long counter = CounterOf(&counterRow[f * rowBytes]);
    ASSERT_GE(counter, last) << "the client's frames out of order";
    distinct += counter != last;
    last = counter;
    // The client's square: 64 black pixels from (counter x 8) mod 1217.
    const int left = static_cast<int>((counter * 8) % (ScreenWidth - 64 + 1));
    const uint8_t* row = &squareRow[f * rowBytes];
    // (Clear of its edges, which the encoder blurs.)
    for (const int x : {left + 3, left + 60})
      ASSERT_TRUE(Near(&row[size_t(x) * 3], 0x000000)) << "no square at " << x << " for counter " << counter;
    if (left >= 4) {
      ASSERT_FALSE(Near(&row[size_t(left - 4) * 3], 0x000000)) << "the square is not at " << left;
    }
  }
  EXPECT_GE(distinct, 3) << "the first second did not move";
  // The client stopped after its first second, about frame 30.
  EXPECT_NEAR(last, 30, 3);

  // The tone goes on over the still screen, to the end.
  const std::vector<double> samples = DecodedSound(file, "26", "3");
  ASSERT_GT(samples.size(), 2 * 44100u);
  EXPECT_TRUE(HasTone(samples, 440, 44100));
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

  EXPECT_TRUE(PlayableRecording(file, 1.5));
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

  // For ASeconds: whether each picture the device delivered was marked as
  // the previous one repeated.
  std::vector<bool> RepeatedFor(double ASeconds) {
    std::vector<bool> repeated;
    TPacketPtr packet(ff::av_packet_alloc());
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(ASeconds);
    while (std::chrono::steady_clock::now() < end) {
      const int result = ff::av_read_frame(FInput.get(), packet.get());
      if (result == AVERROR(EAGAIN)) continue;
      if (result < 0) break;
      if (packet->stream_index == 0)
        repeated.push_back(ff::av_packet_get_side_data(packet.get(), AV_PKT_DATA_STRINGS_METADATA, nullptr) != nullptr);
      ff::av_packet_unref(packet.get());
    }
    return repeated;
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

TEST_F(WaylandCapture, PicturesAreGrabbedAgainOnlyWhenTheAreaChanged) {
  {
    // The moving client changes only its counter and the square's band.
    TPatternClient moving;
    ASSERT_TRUE(moving.Start({"--fps", "30"}));
    const struct {
      const char* Name;
      int Left, Top, Width, Height;
      bool Changing;
    } cases[] = {
        {"a quadrant beside the band", 700, 420, 200, 100, false},
        {"across the square's band", 0, SquareTop - 20, 1280, 100, true},
        {"the whole screen", 0, 0, ScreenWidth, ScreenHeight, true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.Name);
      ASSERT_EQ(Open("video=0", {{"capture_offset", std::to_string(c.Left) + "," + std::to_string(c.Top)},
                                 {"video_size", std::to_string(c.Width) + "x" + std::to_string(c.Height)},
                                 {"framerate", "15"}}),
                0)
          << Logged();
      const std::vector<bool> repeated = RepeatedFor(2);
      ASSERT_GE(repeated.size(), 20u);
      EXPECT_FALSE(repeated[0]) << "the first picture is grabbed";
      const auto grabbed = static_cast<size_t>(std::count(repeated.begin(), repeated.end(), false));
      if (c.Changing) {
        // Every slot, but for a busy moment where no picture came in time.
        EXPECT_GE(grabbed, repeated.size() * 8 / 10);
      } else {
        // The compositor now and then reports its whole screen changed (a
        // full repaint, seen about once in 30 slots here): a still area
        // is grabbed again only then.
        std::string at;
        for (size_t i = 0; i < repeated.size(); ++i)
          if (!repeated[i]) at += " " + std::to_string(i);
        EXPECT_LE(grabbed, 3u) << "of " << repeated.size() << ", at" << at;
      }
      FInput.reset();
    }
  }

  // A screen that stands still sends no picture at all (one client at a
  // time: a second one would share the screen with the first).
  TPatternClient still;
  ASSERT_TRUE(still.Start({"--fps", "30", "--static-after", "0.2"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(Open("video=0", {{"framerate", "15"}}), 0) << Logged();
  const std::vector<bool> repeated = RepeatedFor(2);
  ASSERT_GE(repeated.size(), 20u);
  EXPECT_EQ(std::count(repeated.begin(), repeated.end(), false), 1);
}

TEST_F(WaylandCapture, AreaOnASecondMonitorIsCutFromThatMonitorsStream) {
  // A second output right of the first, chosen in the desktop's dialog,
  // showing the pattern; the first stays empty. The area is measured on the
  // shared monitor, from its corner.
  TSecondOutput second;
  std::string outputs;
  ASSERT_TRUE(second.Create("1280x720", outputs)) << "no new output in:\n" << outputs;

  TPatternClient client;
  ASSERT_TRUE(client.Start({"--fps", "30"}));
  ASSERT_EQ(Open("video=0", {{"capture_offset", "600,250"}, {"video_size", "101x70"}, {"framerate", "15"}}), 0)
      << Logged();
  const std::vector<uint8_t> frame = FirstFrame();
  ASSERT_EQ(frame.size(), size_t{101} * 70 * 4);
  int wrong = 0;
  for (int y = 0; y < 70; ++y)
    for (int x = 0; x < 101; ++x) wrong += PixelOf(frame.data(), 101 * 4, x, y) != QuadrantColour(600 + x, 250 + y);
  EXPECT_EQ(wrong, 0);
  FInput.reset();

  // The first monitor, empty, would have shown something else there.
  second.ChooseTheFirst();
  ASSERT_EQ(Open("video=0", {{"capture_offset", "600,250"}, {"video_size", "101x70"}, {"framerate", "15"}}), 0)
      << Logged();
  const std::vector<uint8_t> first = FirstFrame();
  ASSERT_EQ(first.size(), frame.size());
  EXPECT_NE(first, frame);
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
