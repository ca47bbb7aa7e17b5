// Recording through the engine with the recorder's own input and output
// strings: the file ffprobe reads, the picture and the tone decoded from it
// (the ffmpeg binary as a black box), both streams starting together, and a
// file that ends playable when the sound server dies during the recording.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../unit/RunTestSupport.h"
#include "DesktopTestSupport.h"
#include "capture/GdiCapture.h"
#include "foundation/PauseFlagRegistry.h"
// Xlib last: its macros clash with gtest.
#include <X11/extensions/XTest.h>

#include "X11TestScene.h"

using namespace desktop_test;
using namespace run_test;

namespace {

// The recorder's input string for a 1920x1080 screen (the pause flag by its
// handle).
std::string RecorderInput(int32_t APauseHandle) {
  return "-f gdicapture -pause_pointer " + std::to_string(APauseHandle) +
         " -capture_offset 2,2 -capture_flags +showframe+client+cursor -s 1920,1080 -framerate 15 -ar 44100 -ac 2 "
         "-sample_fmt s16";
}

// Frames of a band of the recorded screen, decoded at ARate frames a second
// (held pictures repeated as a player shows them), as rgb24: the band is
// AWidth x AHeight pixels of the screen from (ALeft, ATop).
std::vector<uint8_t> BandFrames(const std::string& AFile, int ARate, int ALeft, int ATop, int AWidth, int AHeight) {
  // The recorder's offset: frame pixel (x, y) shows the screen's (x + 2, y + 2).
  return CommandBytes("ffmpeg -v error -i '" + AFile + "' -vf fps=" + std::to_string(ARate) +
                      ",crop=" + std::to_string(AWidth) + ":" + std::to_string(AHeight) + ":" +
                      std::to_string(ALeft - 2) + ":" + std::to_string(ATop - 2) + " -f rawvideo -pix_fmt rgb24 -");
}

bool NearColour(const uint8_t* APixel, uint32_t AColour) {
  return std::abs(APixel[0] - static_cast<int>(AColour >> 16)) < 24 &&
         std::abs(APixel[1] - static_cast<int>((AColour >> 8) & 0xFF)) < 24 &&
         std::abs(APixel[2] - static_cast<int>(AColour & 0xFF)) < 24;
}

class CaptureRecording : public RunTest {
protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "start the desktop with scripts/desktop-start";
    RunTest::SetUp();
    register_gdicapture();
  }
};

}  // namespace

TEST_F(CaptureRecording, FiveSecondsOfScreenAndToneWithTheRecordersStrings) {
  TDisplayPtr scene(XOpenDisplay(nullptr));
  ASSERT_TRUE(scene);
  constexpr uint32_t background = 0x204060, square = 0xE0E020;
  TSceneWindow below(scene.get(), 0, 400, 1400, 200, background);
  TSceneWindow moving(scene.get(), 100, 480, 40, 40, square);
  // The cursor is recorded too: out of the way.
  XTestFakeMotionEvent(scene.get(), -1, 1800, 900, CurrentTime);
  XSync(scene.get(), False);
  // The square steps 100 pixels to the right every half second.
  std::atomic<bool> done{false};
  std::thread mover([&] {
    TDisplayPtr own(XOpenDisplay(nullptr));
    for (int step = 1; step < 12 && !done; ++step) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      XMoveWindow(own.get(), moving.Id(), 100 + 100 * step, 480);
      XSync(own.get(), False);
    }
  });

  TPauseFlagRegistration flag;
  const std::string file = Path("recording.mp4");
  OpenInput(RecorderInput(flag.Handle()), "video=0:audio=-1");
  OpenOutput(kRecorderOutput, file);
  FTask->StartConvert(true);
  // Stopped as the user stops it, once five seconds are recorded.
  ASSERT_TRUE(FReports->WaitDuration(5000000, 30000));
  FTask->Stop(true);
  ASSERT_TRUE(FReports->WaitTerminated());
  done = true;
  mover.join();
  EXPECT_FALSE(FTask->FatalException()) << FTask->FatalMessage();
  EXPECT_EQ(FReports->Terminations(), 1);

  const nlohmann::json probe = Probe(file);
  ASSERT_FALSE(probe.is_null()) << "ffprobe cannot read " << file;
  const nlohmann::json* video = StreamOf(probe, "video");
  const nlohmann::json* audio = StreamOf(probe, "audio");
  ASSERT_TRUE(video && audio);
  EXPECT_EQ((*video)["codec_name"], "h264");
  EXPECT_EQ((*video)["width"], 1920);
  EXPECT_EQ((*video)["r_frame_rate"], "15/1");
  // Between the square's steps the screen stands still: those pictures are
  // held by their time stamps, not written again.
  const int frames = std::stoi((*video)["nb_frames"].get<std::string>());
  EXPECT_GE(frames, 11);
  EXPECT_LE(frames, 40);
  EXPECT_EQ((*audio)["codec_name"], "aac");
  EXPECT_EQ((*audio)["sample_rate"], "44100");
  // The sound ends up to one wave buffer (65536 bytes, 0.37 s) early: the
  // buffer being recorded when the run stops never comes back.
  EXPECT_NEAR(Number((*audio)["duration"]), Number((*video)["duration"]), 0.5);
  EXPECT_GE(Number((*audio)["duration"]), 4.4);
  EXPECT_NEAR(Number((*audio)["start_time"]), Number((*video)["start_time"]), 0.1);
  EXPECT_EQ(probe["format"]["tags"]["title"], kRecorderTitle);

  // The picture: a band of the screen round the square's path, frame by
  // frame at the recorded rate. Frame pixel (x, y) shows the screen's
  // (x + 2, y + 2).
  constexpr int bandWidth = 1390, bandHeight = 60, bandTop = 470 - 2;
  const std::vector<uint8_t> band =
      CommandBytes("ffmpeg -v error -i '" + file + "' -vf fps=15,crop=" + std::to_string(bandWidth) + ":" +
                   std::to_string(bandHeight) + ":0:" + std::to_string(bandTop) + " -f rawvideo -pix_fmt rgb24 -");
  const size_t frameBytes = size_t{bandWidth} * bandHeight * 3;
  ASSERT_EQ(band.size() % frameBytes, 0u);
  ASSERT_GE(band.size() / frameBytes, 70u);
  auto near = [](const uint8_t* APixel, uint32_t AColour) {
    return std::abs(APixel[0] - static_cast<int>(AColour >> 16)) < 24 &&
           std::abs(APixel[1] - static_cast<int>((AColour >> 8) & 0xFF)) < 24 &&
           std::abs(APixel[2] - static_cast<int>(AColour & 0xFF)) < 24;
  };
  std::vector<int> places;
  for (size_t f = 0; f < band.size() / frameBytes; ++f) {
    // The row through the square's middle (screen y 500).
    const uint8_t* row = band.data() + f * frameBytes + size_t{500 - 2 - bandTop} * bandWidth * 3;
    int first = -1, last = -1, other = 0;
    for (int x = 0; x < bandWidth; ++x) {
      if (near(row + x * 3, square)) {
        if (first < 0) first = x;
        last = x;
      } else if (!near(row + x * 3, background)) {
        ++other;
      }
    }
    ASSERT_GE(first, 0) << "frame " << f << " shows no square";
    EXPECT_NEAR(last - first + 1, 40, 3) << "frame " << f;
    EXPECT_LE(other, 4) << "frame " << f << ": only the square's edges may blur";
    // Screen x of the square's left edge, on one of the steps.
    const int place = first + 2;
    EXPECT_NEAR((place - 100 + 50) % 100, 50, 3) << "frame " << f << " at " << place;
    places.push_back(place);
  }
  EXPECT_TRUE(std::is_sorted(places.begin(), places.end())) << "the square only moves right";
  EXPECT_GE(places.back() - places.front(), 700) << "it moved through the whole recording";

  // The sound: the desktop's 440 Hz tone.
  const std::vector<double> samples = DecodedSound(file, "1", "2");
  ASSERT_GT(samples.size(), 44100u);
  EXPECT_TRUE(HasTone(samples, 440, 44100));
}

TEST_F(CaptureRecording, SoundServerKilledDuringARecordingLeavesAPlayableFile) {
  TTempFolder folder;
  ASSERT_FALSE(folder.Path().empty());
  const std::string root = folder.Path();
  std::filesystem::create_directories(root + "/pulse");
  std::filesystem::create_directories(root + "/home");
  std::ofstream(root + "/test.pa") << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << root
                                   << "/pulse/native\nload-module module-null-sink sink_name=quiet\n"
                                   << "set-default-source quiet.monitor\n";
  TChildProcess server;
  ASSERT_TRUE(server.Start({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "-n", "-F",
                            root + "/test.pa", "--log-target=file:" + root + "/pulseaudio.log"},
                           {"DISPLAY", "HOME=" + root + "/home", "PULSE_RUNTIME_PATH=" + root + "/pulse"}));
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(root + "/pulse/native"); }, 10000));
  const std::string oldServer = std::getenv("PULSE_SERVER") ? std::getenv("PULSE_SERVER") : "";
  setenv("PULSE_SERVER", ("unix:" + root + "/pulse/native").c_str(), 1);

  TLogLines lines(llInfo);
  const std::string file = Path("killed.mp4");
  TPauseFlagRegistration flag;
  OpenInput(RecorderInput(flag.Handle()), "video=0:audio=-1");
  setenv("PULSE_SERVER", oldServer.c_str(), 1);
  OpenOutput(kRecorderOutput, file);
  FTask->StartConvert(true);
  ASSERT_TRUE(FReports->WaitDuration(3000000, 30000));
  server.Kill();
  // The device ends its input; the run finishes the file by itself.
  ASSERT_TRUE(FReports->WaitTerminated(30000)) << "the run did not end after the sound server died";
  FTask->Stop(true);
  EXPECT_FALSE(FTask->FatalException()) << FTask->FatalMessage();
  EXPECT_TRUE(lines.Contains("waveIn device closed."));

  EXPECT_TRUE(PlayableRecording(file, 2.5));
}

TEST_F(CaptureRecording, StillScreenWithASquareSteppingOnceASecondKeepsEveryStepAtItsTime) {
  TDisplayPtr scene(XOpenDisplay(nullptr));
  ASSERT_TRUE(scene);
  constexpr uint32_t background = 0x306030, square = 0xF04040;
  TSceneWindow below(scene.get(), 0, 700, 1000, 100, background);
  TSceneWindow moving(scene.get(), 100, 730, 40, 40, square);
  XTestFakeMotionEvent(scene.get(), -1, 1800, 200, CurrentTime);
  XSync(scene.get(), False);

  TPauseFlagRegistration flag;
  const std::string file = Path("steps.mp4");
  OpenInput(RecorderInput(flag.Handle()), "video=0:audio=-1");
  OpenOutput(kRecorderOutput, file);
  FTask->StartConvert(true);
  ASSERT_TRUE(FReports->WaitDuration(500000, 30000));
  // Five steps of 100 pixels to the right, one a second, then a still
  // screen for a second and a half.
  constexpr int steps = 5;
  std::vector<std::chrono::steady_clock::time_point> moved;
  const auto first = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  for (int step = 1; step <= steps; ++step) {
    std::this_thread::sleep_until(first + std::chrono::seconds(step - 1));
    XMoveWindow(scene.get(), moving.Id(), 100 + 100 * step, 730);
    XSync(scene.get(), False);
    moved.push_back(std::chrono::steady_clock::now());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  FTask->Stop(true);
  ASSERT_TRUE(FReports->WaitTerminated());
  EXPECT_FALSE(FTask->FatalException()) << FTask->FatalMessage();

  const nlohmann::json probe = Probe(file);
  ASSERT_FALSE(probe.is_null()) << "ffprobe cannot read " << file;
  const nlohmann::json* video = StreamOf(probe, "video");
  const nlohmann::json* audio = StreamOf(probe, "audio");
  ASSERT_TRUE(video && audio);
  const double duration = Number((*video)["duration"]);
  // The last picture is held to the stop: the video ends with the sound,
  // give or take the sound's last wave buffer (0.37 s, not yet full at the
  // stop) and the video's last frame (0.07 s), where it would end with the
  // last step, a second and a half early.
  const double videoStart = Number((*video)["start_time"]), audioStart = Number((*audio)["start_time"]);
  EXPECT_NEAR(videoStart + duration, audioStart + Number((*audio)["duration"]), 0.45)
      << "video from " << videoStart << " s, sound from " << audioStart << " s";
  // Far fewer pictures are written than the 15 a second of a constant rate:
  // the steps and a key frame every second and a half (the compositor's repaints of the
  // whole screen when the capture frame's outline flashes change nothing).
  const std::vector<TPacketInfo> packets = PacketsOf(file, "v");
  EXPECT_LE(packets.size(), size_t{steps} + static_cast<size_t>(duration) + 4);
  // A key frame every 15 frames' time, or up to half as long again while
  // the screen is still (a few frames later when slots are lost on a
  // loaded machine).
  double lastKey = 0;
  for (const TPacketInfo& packet : packets) {
    EXPECT_LE(packet.PtsTime - lastKey, 1.7) << "no key frame between " << lastKey << " and " << packet.PtsTime;
    if (packet.Key) lastKey = packet.PtsTime;
  }
  EXPECT_LE(duration - lastKey, 1.8);

  // Played at 15 frames a second: each frame shows the square on one of its
  // places, the steps in order, each at the time it was made.
  constexpr int bandLeft = 60, bandTop = 720, bandWidth = 800, bandHeight = 60;
  const std::vector<uint8_t> band = BandFrames(file, 15, bandLeft, bandTop, bandWidth, bandHeight);
  const size_t frameBytes = size_t{bandWidth} * bandHeight * 3;
  ASSERT_EQ(band.size() % frameBytes, 0u);
  const size_t count = band.size() / frameBytes;
  EXPECT_NEAR(static_cast<double>(count), duration * 15, 1.0);
  std::vector<size_t> changedAt;  // the frame where each step shows first
  int place = 0;
  for (size_t f = 0; f < count; ++f) {
    const uint8_t* row = band.data() + f * frameBytes + size_t{750 - bandTop} * bandWidth * 3;
    int left = -1;
    for (int x = 0; x < bandWidth && left < 0; ++x)
      if (NearColour(row + x * 3, square)) left = x + bandLeft;
    ASSERT_GE(left, 0) << "frame " << f << " shows no square";
    ASSERT_EQ((left - 100) % 100, 0) << "frame " << f << " shows the square between places, at " << left;
    const int now = (left - 100) / 100;
    ASSERT_TRUE(now == place || now == place + 1) << "frame " << f << " jumps from place " << place << " to " << now;
    if (now != place) changedAt.push_back(f);
    place = now;
  }
  ASSERT_EQ(changedAt.size(), size_t{steps});
  // Each step shows when it was made, against the first step's time: a
  // step lands in the next slot (up to a frame later), is rounded to the
  // frame rate, and its grab may be late on a loaded machine; pictures
  // counted instead of timed would put the steps seconds off.
  for (int step = 1; step < steps; ++step) {
    const double inFile = static_cast<double>(changedAt[step] - changedAt[0]) / 15;
    const double onScreen = std::chrono::duration<double>(moved[step] - moved[0]).count();
    EXPECT_NEAR(inFile, onScreen, 0.25) << "step " << step + 1;
  }
}

TEST_F(CaptureRecording, CursorMovingOverAStillScreenReachesTheFile) {
  TDisplayPtr scene(XOpenDisplay(nullptr));
  ASSERT_TRUE(scene);
  constexpr uint32_t background = 0x404080;
  TSceneWindow plain(scene.get(), 200, 200, 600, 300, background);
  const int places[][2] = {{300, 300}, {400, 300}, {500, 350}, {650, 400}};
  XTestFakeMotionEvent(scene.get(), -1, places[0][0], places[0][1], CurrentTime);
  XSync(scene.get(), False);

  TPauseFlagRegistration flag;
  const std::string file = Path("cursor.mp4");
  OpenInput(RecorderInput(flag.Handle()), "video=0:audio=-1");
  OpenOutput(kRecorderOutput, file);
  FTask->StartConvert(true);
  ASSERT_TRUE(FReports->WaitDuration(500000, 30000));
  for (size_t i = 1; i < std::size(places); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    XTestFakeMotionEvent(scene.get(), -1, places[i][0], places[i][1], CurrentTime);
    XSync(scene.get(), False);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  FTask->Stop(true);
  ASSERT_TRUE(FReports->WaitTerminated());
  EXPECT_FALSE(FTask->FatalException()) << FTask->FatalMessage();

  // Where the cursor is drawn in each frame: the middle of what differs
  // from the plain window.
  constexpr int left = 210, top = 210, width = 580, height = 280;
  const std::vector<uint8_t> frames = BandFrames(file, 15, left, top, width, height);
  const size_t frameBytes = size_t{width} * height * 3;
  ASSERT_EQ(frames.size() % frameBytes, 0u);
  ASSERT_GT(frames.size() / frameBytes, 15u);
  size_t reached = 0;  // the places seen so far, in order
  for (size_t f = 0; f < frames.size() / frameBytes; ++f) {
    const uint8_t* frame = frames.data() + f * frameBytes;
    long sumX = 0, sumY = 0, drawn = 0;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        if (!NearColour(frame + (size_t{static_cast<size_t>(y)} * width + x) * 3, background)) {
          sumX += x + left;
          sumY += y + top;
          ++drawn;
        }
    ASSERT_GT(drawn, 10) << "frame " << f << " shows no cursor";
    const int x = static_cast<int>(sumX / drawn), y = static_cast<int>(sumY / drawn);
    // On its place (the picture round the hot spot), or on the next one.
    auto on = [&](size_t AIndex) {
      return AIndex < std::size(places) && std::abs(x - places[AIndex][0]) < 20 && std::abs(y - places[AIndex][1]) < 20;
    };
    if (on(reached + 1)) ++reached;
    EXPECT_TRUE(on(reached)) << "frame " << f << " shows the cursor at " << x << "," << y;
  }
  EXPECT_EQ(reached, std::size(places) - 1) << "the cursor's moves reached the file";
}
