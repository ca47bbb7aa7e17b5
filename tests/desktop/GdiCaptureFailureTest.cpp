// The capture device's failures, each provoked for real: X servers of the
// test's own with another depth or without an extension, a server that
// dies during a capture, sound servers without sources or that die, and
// memory that runs out. Every failure gives its message and error code and
// leaves nothing open.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <vector>

#include "CaptureDesktopSupport.h"
#include "capture/CaptureContext.h"

using namespace capture_test;
using namespace desktop_test;

namespace {}  // namespace

TEST_F(CaptureDesktopTest, DepthsTheGrabberRefuses) {
  for (const int depth : {8, 30}) {
    SCOPED_TRACE(depth);
    TPrivateXServer server;
    ASSERT_TRUE(server.Start({"-screen", "0", "320x240x" + std::to_string(depth)})) << server.Output();
    TScopedEnvironment display("DISPLAY", server.Name());
    const int connections = X11OpenConnections(), segments = X11SharedSegments();
    FCollector.Clear();
    EXPECT_EQ(Open("video=0", {{"capture_flags", "showframe"}}), AVERROR(EIO));
    EXPECT_EQ(MessagesWith("not supported"),
              std::vector<std::string>{"image depth " + std::to_string(depth) + " not supported ... aborting"});
    EXPECT_EQ(X11OpenConnections(), connections);
    EXPECT_EQ(X11SharedSegments(), segments);
  }
}

TEST_F(CaptureDesktopTest, SixteenBitDepthsDeliverTheirOwnPixels) {
  const struct {
    int depth;
    AVPixelFormat format;
  } cases[] = {{16, AV_PIX_FMT_RGB565LE}, {15, AV_PIX_FMT_RGB555LE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    TPrivateXServer server;
    ASSERT_TRUE(server.Start({"-screen", "0", "320x240x" + std::to_string(c.depth)})) << server.Output();
    TScopedEnvironment display("DISPLAY", server.Name());
    FCollector.Clear();
    // An odd width: X pads each row to four bytes.
    ASSERT_EQ(Open("video=0", {{"video_size", "101x50"}, {"capture_flags", "cursor"}}), 0);
    const AVCodecParameters* video = FInput->streams[0]->codecpar;
    EXPECT_EQ(video->format, c.format);
    EXPECT_EQ(Capture()->stride, 204);
    EXPECT_TRUE(Logged("ready for screen capturing 101x50x16 at (0,0)"));
    // The cursor is drawn into 32-bit frames only: said once, and capture
    // goes on without it.
    EXPECT_EQ(MessagesWith("Could not draw icon"),
              std::vector<std::string>{
                  "Could not draw icon: the cursor is drawn into 32-bit frames only, these have 16 bits per pixel"});
    const std::vector<TReadPacket> packets = ReadFor(0.5);
    ASSERT_GE(packets.size(), 3u);
    for (const TReadPacket& packet : packets) EXPECT_EQ(packet.Size, 204 * 50);
    FInput.reset();
  }
}

TEST_F(CaptureDesktopTest, MissingExtensions) {
  {
    SCOPED_TRACE("MIT-SHM");
    TPrivateXServer server;
    ASSERT_TRUE(server.Start({"-screen", "0", "320x240x24", "-extension", "MIT-SHM"})) << server.Output();
    TScopedEnvironment display("DISPLAY", server.Name());
    const int connections = X11OpenConnections();
    EXPECT_EQ(Open("video=0"), AVERROR(EIO));
    EXPECT_EQ(MessagesWith("XShm"), std::vector<std::string>{"XShmCreateImage() or XShmAttach() error 0: The X server "
                                                             "has no MIT-SHM extension: cannot grab the screen."});
    EXPECT_EQ(X11OpenConnections(), connections);
  }
  {
    SCOPED_TRACE("XFIXES");
    TPrivateXServer server;
    ASSERT_TRUE(server.Start({"-screen", "0", "320x240x24", "-extension", "XFIXES"})) << server.Output();
    TScopedEnvironment display("DISPLAY", server.Name());
    FCollector.Clear();
    ASSERT_EQ(Open("video=0", {{"capture_flags", "cursor"}, {"framerate", "30"}}), 0);
    const std::vector<TReadPacket> packets = ReadFor(0.7);
    EXPECT_GE(packets.size(), 10u) << "capture goes on without the cursor";
    EXPECT_EQ(FReadResult, 0);
    EXPECT_EQ(MessagesWith("cursor info"),
              std::vector<std::string>{"Couldn not get cursor info: XFixesGetCursorImage() error 0: The X server has "
                                       "no XFIXES extension: cannot read the cursor."});
    EXPECT_EQ(Capture()->cursor, 0);
    FInput.reset();
  }
  {
    SCOPED_TRACE("DAMAGE");
    TPrivateXServer server;
    ASSERT_TRUE(server.Start({"-screen", "0", "320x240x24", "-extension", "DAMAGE"})) << server.Output();
    TScopedEnvironment display("DISPLAY", server.Name());
    FCollector.Clear();
    ASSERT_EQ(Open("video=0", {{"framerate", "30"}}), 0);
    const std::vector<TReadPacket> packets = ReadFor(0.7);
    EXPECT_GE(packets.size(), 10u);
    EXPECT_EQ(FReadResult, 0);
    // Without a way to tell what changed, every slot of the still screen is
    // grabbed again; said once.
    for (const TReadPacket& packet : packets) EXPECT_FALSE(packet.Repeated);
    EXPECT_EQ(MessagesWith("Screen changes"),
              std::vector<std::string>{"Screen changes cannot be followed (The X server has no DAMAGE extension.): "
                                       "every frame is grabbed."});
    FInput.reset();
  }
}

TEST_F(CaptureDesktopTest, LostXServerEndsTheCaptureWithAnError) {
  std::optional<TPrivateXServer> server(std::in_place);
  ASSERT_TRUE(server->Start({"-screen", "0", "320x240x24"})) << server->Output();
  std::optional<TScopedEnvironment> display(std::in_place, "DISPLAY", server->Name());
  const int connections = X11OpenConnections();
  ASSERT_EQ(Open("video=0", {{"capture_flags", "showframe+cursor"}, {"video_size", "100x100"}}), 0);
  display.reset();
  EXPECT_GE(ReadFor(0.5).size(), 3u);
  server.reset();
  ReadFor(5.0);
  EXPECT_EQ(FReadResult, AVERROR(EIO));
  const std::vector<std::string> failed = MessagesWith("Failed to capture image");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].rfind("Failed to capture image: ", 0), 0u) << failed[0];
  FInput.reset();
  EXPECT_EQ(X11OpenConnections(), connections);
}

TEST_F(CaptureDesktopTest, SoundSourcesThatCannotBeRecorded) {
  TSoundServer empty;
  ASSERT_TRUE(empty.Start(""));
  const struct {
    std::string server;
    const char* name;
    TOptions options;
    const char* message;
  } cases[] = {
      {empty.Server(), "audio=-1", {}, "No wave audio recording devices found."},
      {"unix:/nonexistent/tamblor/native", "video=0:audio=-1", {}, "Cannot connect to PulseAudio: Connection refused"},
      {"", "audio=999", {}, "No PulseAudio source has the index 999."},
      {"", "audio=-1", {{"channels", "40"}}, "PulseAudio cannot carry the sound format 44100 Hz, 40 channels, s16."},
      {"",
       "audio=-1",
       {{"sample_rate", "1000000"}},
       "PulseAudio cannot carry the sound format 1000000 Hz, 2 channels, s16."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::optional<TScopedEnvironment> pulse;
    if (!c.server.empty()) pulse.emplace("PULSE_SERVER", c.server);
    FCollector.Clear();
    const int connections = X11OpenConnections();
    EXPECT_EQ(Open(c.name, c.options), AVERROR(EIO));
    EXPECT_EQ(MessagesWith(c.message).size(), 1u);
    EXPECT_EQ(X11OpenConnections(), connections) << "the screen opened before the sound is released";
  }
}

TEST_F(CaptureDesktopTest, WaveBufferThatCannotBeAllocated) {
  ff::av_max_alloc(1 << 20);
  const int result = Open("audio=-1", {{"wavebufsize", std::to_string(4 << 20)}});
  ff::av_max_alloc(INT_MAX);
  EXPECT_EQ(result, AVERROR(EIO));
  EXPECT_TRUE(Logged("Error allocating wave buffer memory."));
}

TEST_F(CaptureDesktopTest, LostSoundServerEndsTheCaptureAfterWhatWasQueued) {
  TSoundServer server;
  ASSERT_TRUE(server.Start("load-module module-null-sink sink_name=quiet\nset-default-source quiet.monitor\n"));
  std::optional<TScopedEnvironment> pulse(std::in_place, "PULSE_SERVER", server.Server());
  ASSERT_EQ(Open("video=0:audio=-1", {{"video_size", "100x100"}, {"capture_flags", "0"}, {"wavebufsize", "17640"}}), 0);
  pulse.reset();
  // The monitor of a sink that plays nothing may take a while to deliver.
  const std::vector<TReadPacket> before =
      ReadFor(6.0, -1, [](const TReadPacket& APacket) { return APacket.Stream == 1; });
  ASSERT_FALSE(OfStream(before, 1).empty()) << "sound arrives while the server lives";
  server.Kill();
  ReadFor(5.0);
  EXPECT_EQ(FReadResult, AVERROR_EOF);
  EXPECT_EQ(MessagesWith("waveIn device closed."), std::vector<std::string>{"waveIn device closed."});
  EXPECT_EQ(ff::av_read_frame(FInput.get(), TPacketPtr(ff::av_packet_alloc()).get()), AVERROR_EOF);
  FInput.reset();
}

// Frame buffers are shared segments, made at open and as more are needed;
// once the system refuses a segment they come from the heap, and that can
// fail as well. Every packet read is kept, so that no buffer goes back to
// the pool and the grabber must make a new one.
TEST_F(CaptureDesktopTest, FramePacketsThatCannotBeAllocated) {
  const struct {
    size_t limit;
    const char* message;
  } cases[] = {{16, "av_mallocz() error"}, {1000, "av_new_packet() error"}};
  // Without DAMAGE every slot needs a new frame: a still screen would
  // otherwise only queue its first picture again.
  TPrivateXServer server;
  ASSERT_TRUE(server.Start({"-screen", "0", "320x240x24", "-extension", "DAMAGE"})) << server.Output();
  TScopedEnvironment display("DISPLAY", server.Name());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    FCollector.Clear();
    ASSERT_EQ(Open("video=0", {{"video_size", "100x100"}, {"capture_flags", "0"}}), 0);
    static_cast<Tgdi_capture*>(FInput->priv_data)->shared_frames_refused = true;
    std::vector<TPacketPtr> packets;
    for (int i = 0; i < 100; ++i) packets.emplace_back(ff::av_packet_alloc());
    ff::av_max_alloc(c.limit);
    int result = AVERROR(EAGAIN);
    for (auto& packet : packets) {
      result = ff::av_read_frame(FInput.get(), packet.get());
      if (result < 0 && result != AVERROR(EAGAIN)) break;
    }
    ff::av_max_alloc(INT_MAX);
    EXPECT_EQ(result, AVERROR(ENOMEM));
    EXPECT_EQ(MessagesWith("() error"), std::vector<std::string>{c.message});
    packets.clear();
    FInput.reset();
  }
}
