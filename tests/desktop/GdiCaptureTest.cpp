// The capture device on the test desktop: the streams it opens with the
// recorder's options, frames that show the screen at the right place and
// colour at the requested rate, the 440 Hz tone starting with the video,
// the cursor, the pause flag, the drop thresholds and a clean close.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "CaptureDesktopSupport.h"
#include "capture/FrameForm.h"
#include "foundation/PauseFlagRegistry.h"
#include "platform/pulse/PulseDevices.h"
#include "platform/x11/X11Cursor.h"
// Xlib last: its macros clash with gtest.
#include <X11/extensions/XTest.h>

#include "X11TestScene.h"

using namespace capture_test;
using namespace desktop_test;

namespace {

constexpr int64_t PeriodUs = 66667;  // 15 frames per second

}  // namespace

TEST_F(CaptureDesktopTest, RecorderOptionsOpenVideoAndSoundStreams) {
  TPauseFlagRegistration flag;
  const int connections = X11OpenConnections(), segments = X11SharedSegments();
  // The recorder's input options for a 1920x1080 screen.
  ASSERT_EQ(Open("video=0:audio=-1", {{"pause_pointer", std::to_string(flag.Handle())},
                                      {"capture_offset", "2,2"},
                                      {"capture_flags", "+showframe+client+cursor"},
                                      {"video_size", "1920,1080"},
                                      {"framerate", "15"},
                                      {"sample_rate", "44100"},
                                      {"channels", "2"},
                                      {"sample_fmt", "s16"}}),
            0);
  AVFormatContext* input = FInput.get();
  ASSERT_EQ(input->nb_streams, 2u);
  const AVStream* video = input->streams[0];
  EXPECT_EQ(video->id, 0);
  EXPECT_EQ(video->codecpar->codec_type, AVMEDIA_TYPE_VIDEO);
  EXPECT_EQ(video->codecpar->codec_id, AV_CODEC_ID_RAWVIDEO);
  EXPECT_EQ(video->codecpar->format, AV_PIX_FMT_BGR0);
  EXPECT_EQ(video->codecpar->width, 1920);
  EXPECT_EQ(video->codecpar->height, 1080);
  EXPECT_EQ(video->codecpar->bit_rate, int64_t{1920} * 1080 * 4 * 15 * 8);
  EXPECT_EQ(video->time_base.num, 1);
  EXPECT_EQ(video->time_base.den, 1000000);
  EXPECT_EQ(video->r_frame_rate.num, 15);
  EXPECT_EQ(video->avg_frame_rate.num, 15);
  const AVStream* audio = input->streams[1];
  EXPECT_EQ(audio->id, 1);
  EXPECT_EQ(audio->codecpar->codec_type, AVMEDIA_TYPE_AUDIO);
  EXPECT_EQ(audio->codecpar->codec_id, AV_CODEC_ID_PCM_S16LE);
  EXPECT_EQ(audio->codecpar->format, AV_SAMPLE_FMT_S16);
  EXPECT_EQ(audio->codecpar->sample_rate, 44100);
  EXPECT_EQ(audio->codecpar->ch_layout.nb_channels, 2);
  EXPECT_EQ(audio->codecpar->block_align, 4);
  EXPECT_EQ(audio->codecpar->bit_rate, 44100 * 2 * 16);
  EXPECT_EQ(audio->time_base.den, 1000000);
  EXPECT_EQ(input->bit_rate, video->codecpar->bit_rate + audio->codecpar->bit_rate);
  EXPECT_EQ(input->max_picture_buffer, 30412800u) << "ten times FFmpeg's real-time buffer";
  EXPECT_TRUE(Logged("ready for screen capturing 1920x1080x32 at (2,2)"));
  EXPECT_TRUE(Logged("ready for wave recording..."));
  EXPECT_TRUE(Logged("waveIn device opened."));
  EXPECT_EQ(Capture()->Paused, flag.Object());
  ASSERT_NE(Capture()->FrameForm, nullptr);

  // Two seconds: full frames at 15 per second and the tone, starting with
  // the video.
  const std::vector<TReadPacket> packets = ReadFor(2.0, 1);
  EXPECT_EQ(FReadResult, 0);
  const auto frames = OfStream(packets, 0);
  ASSERT_GE(frames.size(), 20u);
  EXPECT_LE(frames.size(), 36u);
  EXPECT_EQ(frames[0]->Pts, 0);
  for (size_t i = 1; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i]->Size, 1920 * 1080 * 4);
    EXPECT_GT(frames[i]->Pts, frames[i - 1]->Pts);
  }
  // One period apart from the first frame on (give or take the scheduler):
  // a slot is never taken early, so the second frame cannot share the first
  // one's slot.
  EXPECT_GE(frames[1]->Pts, PeriodUs - 1000);
  std::vector<int64_t> gaps;
  for (size_t i = 1; i < frames.size(); ++i) gaps.push_back(frames[i]->Pts - frames[i - 1]->Pts);
  std::sort(gaps.begin(), gaps.end());
  EXPECT_NEAR(static_cast<double>(gaps[gaps.size() / 2]), PeriodUs, 5000);

  const auto sounds = OfStream(packets, 1);
  ASSERT_GE(sounds.size(), 3u);
  EXPECT_GE(sounds[0]->Pts, 0);
  EXPECT_LT(sounds[0]->Pts, 50000) << "sound starts with the first frame";
  std::vector<uint8_t> pcm;
  for (size_t i = 0; i < sounds.size(); ++i) {
    EXPECT_EQ(sounds[i]->Size % 4, 0);
    if (i > 0) {
      // A buffer each, give or take what the clock correction adds or takes.
      EXPECT_NEAR(sounds[i]->Size, 65536, 4 * 64);
      // Each buffer follows the one before without a gap or an overlap.
      const int64_t expected = sounds[i - 1]->Pts + int64_t{sounds[i - 1]->Size} * 1000000 / 176400;
      EXPECT_NEAR(static_cast<double>(sounds[i]->Pts), static_cast<double>(expected), 1);
    }
    pcm.insert(pcm.end(), sounds[i]->Data.begin(), sounds[i]->Data.end());
  }
  EXPECT_TRUE(HasTone(FirstChannelS16(pcm, 2), 440, 44100));

  FInput.reset();
  EXPECT_EQ(X11OpenConnections(), connections) << "the device's and the frame's connections are closed";
  EXPECT_EQ(X11SharedSegments(), segments);
}

TEST_F(CaptureDesktopTest, FramesShowTheScreenAtTheRightPlaceAndColour) {
  TDisplayPtr scene(XOpenDisplay(nullptr));
  ASSERT_TRUE(scene);
  TSceneWindow background(scene.get(), 400, 300, 400, 300, 0x204060);
  TSceneWindow red(scene.get(), 450, 350, 40, 30, 0xFF0000);
  TSceneWindow moving(scene.get(), 600, 400, 20, 20, 0x00FF00);
  ASSERT_EQ(
      Open("video=0",
           {{"capture_offset", "420,320"}, {"video_size", "320x240"}, {"capture_flags", "0"}, {"framerate", "30"}}),
      0);
  const int stride = Capture()->stride;
  EXPECT_EQ(stride, 320 * 4);
  // Frame pixel (x, y) shows the screen's (420 + x, 320 + y).
  auto shows = [&](const TReadPacket& AFrame, int AX, int AY, uint32_t AColour) {
    return PixelOf(AFrame.Data.data(), stride, AX - 420, AY - 320) == AColour;
  };
  std::vector<TReadPacket> frames = ReadFor(3.0, 0, [&](const TReadPacket& AFrame) {
    return shows(AFrame, 600, 400, 0x00FF00) && shows(AFrame, 619, 419, 0x00FF00);
  });
  ASSERT_FALSE(frames.empty());
  const TReadPacket& first = frames.back();
  ASSERT_EQ(first.Size, 320 * 240 * 4);
  EXPECT_TRUE(shows(first, 420, 320, 0x204060));
  EXPECT_TRUE(shows(first, 450, 350, 0xFF0000));
  EXPECT_TRUE(shows(first, 489, 379, 0xFF0000));
  EXPECT_TRUE(shows(first, 490, 379, 0x204060));
  EXPECT_TRUE(shows(first, 739, 559, 0x204060));

  // The pattern moves: later frames show it at its new place.
  XMoveWindow(scene.get(), moving.Id(), 700, 500);
  XSync(scene.get(), False);
  frames = ReadFor(3.0, 0, [&](const TReadPacket& AFrame) { return shows(AFrame, 700, 500, 0x00FF00); });
  ASSERT_FALSE(frames.empty());
  const TReadPacket& moved = frames.back();
  EXPECT_TRUE(shows(moved, 719, 519, 0x00FF00));
  EXPECT_TRUE(shows(moved, 600, 400, 0x204060));
}

TEST_F(CaptureDesktopTest, CursorIsDrawnAtItsHotSpotOnlyWhenAskedFor) {
  TDisplayPtr scene(XOpenDisplay(nullptr));
  ASSERT_TRUE(scene);
  constexpr uint32_t background = 0x208040;
  TSceneWindow window(scene.get(), 600, 400, 200, 200, background);
  XTestFakeMotionEvent(scene.get(), -1, 700, 500, CurrentTime);
  XSync(scene.get(), False);
  // What the frame must look like: the background with the cursor blended
  // in at its hot spot, as the test's own reading of the cursor has it.
  TX11Display display;
  ASSERT_TRUE(display.Open());
  TX11CursorReader reader(display);
  TCursorImage cursor;
  ASSERT_TRUE(WaitUntil([&] { return reader.Read(cursor) && cursor.X == 700 && cursor.Y == 500; }));
  std::vector<uint8_t> expected(100 * 100 * 4);
  for (size_t i = 0; i < expected.size(); i += 4) {
    expected[i] = background & 0xFF;
    expected[i + 1] = (background >> 8) & 0xFF;
    expected[i + 2] = background >> 16;
  }
  BlendCursor(cursor, 650, 450, TFrameView{expected.data(), 400, 100, 100});
  ASSERT_NE(PixelOf(expected.data(), 400, 50, 50), background) << "the hot spot's pixel is part of the cursor";

  for (const bool withCursor : {true, false}) {
    SCOPED_TRACE(withCursor ? "cursor" : "no cursor");
    ASSERT_EQ(Open("video=0", {{"capture_offset", "650,450"},
                               {"video_size", "100x100"},
                               {"capture_flags", withCursor ? "cursor" : "0"}}),
              0);
    const std::vector<TReadPacket> frames = ReadFor(
        2.0, 0, [&](const TReadPacket& AFrame) { return PixelOf(AFrame.Data.data(), 400, 0, 0) == background; });
    ASSERT_FALSE(frames.empty());
    const std::vector<uint8_t>& frame = frames.back().Data;
    ASSERT_EQ(frame.size(), expected.size());
    int differing = 0;
    for (int y = 0; y < 100; ++y)
      for (int x = 0; x < 100; ++x)
        differing +=
            PixelOf(frame.data(), 400, x, y) != (withCursor ? PixelOf(expected.data(), 400, x, y) : background);
    EXPECT_EQ(differing, 0);
    EXPECT_FALSE(Logged("cursor info"));
  }
}

TEST_F(CaptureDesktopTest, StillSlotsRepeatThePictureUntilTheRectangleOrTheCursorOverItChanges) {
  // A server of its own: no compositor repainting the whole screen.
  TPrivateXServer server;
  ASSERT_TRUE(server.Start({"-screen", "0", "320x240x24"})) << server.Output();
  TScopedEnvironment display("DISPLAY", server.Name());
  TDisplayPtr scene(XOpenDisplay(server.Name().c_str()));
  ASSERT_TRUE(scene);
  XTestFakeMotionEvent(scene.get(), -1, 310, 230, CurrentTime);
  XSync(scene.get(), False);
  ASSERT_EQ(
      Open(
          "video=0",
          {{"capture_offset", "100,100"}, {"video_size", "100x100"}, {"capture_flags", "cursor"}, {"framerate", "30"}}),
      0);
  auto grabbed = [](const std::vector<TReadPacket>& APackets) {
    return std::count_if(APackets.begin(), APackets.end(), [](const TReadPacket& A) { return !A.Repeated; });
  };
  // Frame pixel (x, y) shows the screen's (100 + x, 100 + y).
  auto shows = [](const TReadPacket& AFrame, int AX, int AY, uint32_t AColour) {
    return PixelOf(AFrame.Data.data(), 400, AX - 100, AY - 100) == AColour;
  };

  std::vector<TReadPacket> packets = ReadFor(0.5, 0);
  ASSERT_GE(packets.size(), 8u);
  EXPECT_FALSE(packets[0].Repeated) << "the first picture is grabbed";
  EXPECT_EQ(grabbed(packets), 1) << "the still screen is not grabbed again";

  {
    SCOPED_TRACE("a change beside the rectangle");
    TSceneWindow beside(scene.get(), 10, 10, 50, 50, 0xFF0000);
    packets = ReadFor(0.4, 0);
    ASSERT_GE(packets.size(), 6u);
    EXPECT_EQ(grabbed(packets), 0);
  }
  {
    SCOPED_TRACE("a change in the rectangle");
    TSceneWindow inside(scene.get(), 120, 120, 60, 60, 0x00FF00);
    packets = ReadFor(0.5, 0);
    ASSERT_GE(packets.size(), 8u);
    EXPECT_GE(grabbed(packets), 1);
    EXPECT_LE(grabbed(packets), 2) << "then held again";
    EXPECT_TRUE(packets.back().Repeated);
    EXPECT_TRUE(shows(packets.back(), 130, 130, 0x00FF00));

    // Damage that leaves every pixel as it was (a desktop repainting).
    for (int i = 0; i < 3; ++i) {
      XClearWindow(scene.get(), inside.Id());
      XSync(scene.get(), False);
      packets = ReadFor(0.2, 0);
      EXPECT_EQ(grabbed(packets), 0) << "the same pixels painted again, time " << i + 1;
    }

    XTestFakeMotionEvent(scene.get(), -1, 150, 150, CurrentTime);
    XSync(scene.get(), False);
    packets = ReadFor(0.5, 0);
    EXPECT_EQ(grabbed(packets), 1) << "the cursor moved over the rectangle";
    EXPECT_FALSE(shows(packets.back(), 150, 150, 0x00FF00)) << "the cursor is drawn at its hot spot";

    XTestFakeMotionEvent(scene.get(), -1, 300, 20, CurrentTime);
    XSync(scene.get(), False);
    packets = ReadFor(0.5, 0);
    EXPECT_EQ(grabbed(packets), 1) << "the cursor left the rectangle";
    EXPECT_TRUE(shows(packets.back(), 150, 150, 0x00FF00));
    XTestFakeMotionEvent(scene.get(), -1, 310, 30, CurrentTime);
    XSync(scene.get(), False);
    packets = ReadFor(0.4, 0);
    EXPECT_EQ(grabbed(packets), 0) << "the cursor moved beside the rectangle";
  }
  FInput.reset();
}

TEST_F(CaptureDesktopTest, PauseRemovesThePausedTimeFromBothStreams) {
  TPauseFlagRegistration flag;
  ASSERT_EQ(Open("video=0:audio=-1", {{"pause_pointer", std::to_string(flag.Handle())},
                                      {"video_size", "160x120"},
                                      {"capture_flags", "0"},
                                      {"framerate", "15"},
                                      {"wavebufsize", "8820"}}),  // 50 ms buffers
            0);
  const auto start = std::chrono::steady_clock::now();
  std::vector<TReadPacket> packets = ReadFor(1.0);
  flag.Flag() = 1;
  const auto paused = std::chrono::steady_clock::now();
  std::vector<TReadPacket> during = ReadFor(2.0);
  flag.Flag() = 0;
  const double pausedSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - paused).count();
  std::vector<TReadPacket> after = ReadFor(1.0);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // What was queued when the flag went up still arrives; then nothing.
  for (const TReadPacket& packet : during) {
    if (packet.Stream == 0) {
      EXPECT_LT(packet.Pts, 1.2e6);
    }
  }
  packets.insert(packets.end(), during.begin(), during.end());
  packets.insert(packets.end(), after.begin(), after.end());

  const auto frames = OfStream(packets, 0);
  ASSERT_GE(frames.size(), 20u);
  int64_t largestGap = 0;
  for (size_t i = 1; i < frames.size(); ++i) largestGap = std::max(largestGap, frames[i]->Pts - frames[i - 1]->Pts);
  // At most a period and the 10 ms poll, with room for the scheduler.
  EXPECT_LT(largestGap, PeriodUs + 10000 + 40000);
  const double lastFrame = frames.back()->Pts / 1e6;
  EXPECT_NEAR(lastFrame, elapsed - pausedSeconds, 0.25);
  const std::vector<std::string> lost = MessagesWith("We lost ");
  ASSERT_EQ(lost.size(), 1u);
  const int lostFrames = std::atoi(lost[0].c_str() + 8);
  EXPECT_GE(lostFrames, 27);
  EXPECT_LE(lostFrames, 31);
  EXPECT_EQ(lost[0].substr(lost[0].find(" frames.")),
            " frames. It might be caused by paused or bad performance or frame rate is too high.");

  const auto sounds = OfStream(packets, 1);
  ASSERT_GE(sounds.size(), 20u);
  // Stamps are arrival times, so they jitter with the sound server's
  // delivery; but nothing near the paused two seconds remains.
  for (size_t i = 1; i < sounds.size(); ++i) {
    const int64_t expected = sounds[i - 1]->Pts + int64_t{sounds[i - 1]->Size} * 1000000 / 176400;
    EXPECT_NEAR(static_cast<double>(sounds[i]->Pts), static_cast<double>(expected), 150000) << i;
  }
  EXPECT_NEAR(sounds.back()->Pts / 1e6, lastFrame, 0.2);
}

TEST_F(CaptureDesktopTest, FullRealTimeBufferDropsFrames) {
  // 100x100 frames of 40000 bytes, a limit of ten times 20000: five frames.
  ASSERT_EQ(
      Open("video=0", {{"video_size", "100x100"}, {"capture_flags", "0"}, {"framerate", "30"}, {"rtbufsize", "20000"}}),
      0);
  EXPECT_EQ(FInput->max_picture_buffer, 200000u);
  TPacketPtr packet(ff::av_packet_alloc());
  // The first read starts the producer; then nobody reads for 1.5 s.
  ASSERT_EQ(ff::av_read_frame(FInput.get(), packet.get()), 0);
  EXPECT_EQ(packet->size, 40000);
  ff::av_packet_unref(packet.get());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  int queued = 0;
  {
    std::lock_guard<std::mutex> guard(Capture()->mutex);
    queued = static_cast<int>(Capture()->pktl.size());
    EXPECT_EQ(Capture()->curbufsize, int64_t{queued} * 40000);
  }
  // 60, 80 and then 100 % full: the last frames queued are the fourth to
  // the sixth, depending on where the frame counter stands.
  EXPECT_GE(queued, 4);
  EXPECT_LE(queued, 6);
  const std::vector<std::string> dropped = MessagesWith("frame dropped!");
  EXPECT_GE(dropped.size(), 30u);
  for (const std::string& message : dropped) {
    const int fullness = std::atoi(message.c_str() + std::string("real-time buffer ").size());
    EXPECT_GE(fullness, 62) << message;
  }
  EXPECT_NE(std::find(dropped.begin(), dropped.end(), "real-time buffer 100% full! frame dropped!"), dropped.end());
}

TEST_F(CaptureDesktopTest, FailedGrabOrWindowAndBadGeometryAreReported) {
  const struct {
    const char* name;
    TOptions options;
    const char* message;
  } cases[] = {
      {"video=0x1",
       {},
       "Could not get window drawable: XOpenDisplay() or XGetGeometry() error 9: Window 0x1 does not exist"},
      // The desktop's screen is 1920 pixels wide.
      {"video=0",
       {{"capture_offset", "1920,0"}, {"capture_flags", "checkbound"}},
       "Invalid offset 1920,0 or size , aborting."},
      {"video=0", {{"video_size", "30000x30000"}}, "Invalid offset  or size 30000x30000, aborting."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    FCollector.Clear();
    const int connections = X11OpenConnections();
    EXPECT_EQ(Open(c.name, c.options), AVERROR(EIO));
    EXPECT_EQ(MessagesWith(c.message).size(), 1u);
    EXPECT_EQ(X11OpenConnections(), connections);
  }
}

TEST_F(CaptureDesktopTest, CheckBoundClampsTheSizeToTheScreen) {
  ASSERT_EQ(Open("video=0", {{"capture_offset", "1880,1000"}, {"capture_flags", "checkbound"}}), 0);
  EXPECT_EQ(FInput->streams[0]->codecpar->width, 40);
  EXPECT_EQ(FInput->streams[0]->codecpar->height, 80);
}

TEST_F(CaptureDesktopTest, SoundOnlyInU8FromASourceChosenByIndex) {
  std::vector<TPulseDevice> sources;
  ASSERT_TRUE(ListPulseSources(sources));
  const auto tone = std::find_if(sources.begin(), sources.end(),
                                 [](const TPulseDevice& ASource) { return ASource.Name == "sine_rt"; });
  ASSERT_NE(tone, sources.end());
  ASSERT_EQ(Open("audio=" + std::to_string(tone->Index),
                 {{"sample_fmt", "u8"}, {"sample_rate", "8000"}, {"channels", "1"}, {"wavebufsize", "800"}}),
            0);
  ASSERT_EQ(FInput->nb_streams, 1u);
  const AVCodecParameters* audio = FInput->streams[0]->codecpar;
  EXPECT_EQ(FInput->streams[0]->id, 1);
  EXPECT_EQ(audio->codec_id, AV_CODEC_ID_PCM_U8);
  EXPECT_EQ(audio->format, AV_SAMPLE_FMT_U8);
  EXPECT_EQ(audio->block_align, 1);
  EXPECT_EQ(audio->bit_rate, 64000);
  const std::vector<TReadPacket> packets = ReadFor(1.5, 0);
  ASSERT_GE(packets.size(), 10u);
  // Without video, the first buffer queued after the first read starts the
  // clock; the sound is placed where its first buffers together put it,
  // which is that start give or take their arrival's jitter.
  EXPECT_NEAR(packets[0].Pts, 0, 50000);
  std::vector<double> samples;
  int64_t next = packets[0].Pts;
  for (const TReadPacket& packet : packets) {
    // About a buffer each (the clock correction holds a few samples back
    // and adds or takes a few), the first three together (held until the
    // start settled), one after the other without a gap.
    EXPECT_NEAR(packet.Size, &packet == &packets[0] ? 3 * 800 : 800, 64);
    EXPECT_NEAR(packet.Pts, next, 1);
    next = packet.Pts + packet.Size * 1000000 / 8000;
    for (uint8_t sample : packet.Data) samples.push_back(sample - 128.0);
  }
  EXPECT_TRUE(HasTone(samples, 440, 8000));
  EXPECT_NEAR(packets.back().Pts / 1e6, (packets.size() + 1) * 0.1, 0.15);
}
