// The capture device's moving parts without a desktop: the packet queue
// and its reader, the drop thresholds, the pixel formats by depth, and the
// handling of recorded sound buffers (stamps, skipping, pauses, failures).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>

#include "CaptureTestSupport.h"
#include "capture/PacketQueue.h"
#include "capture/ScreenGrabber.h"
#include "capture/SoundMixer.h"
#include "capture/WaveIn.h"
#include "platform/pulse/PulseRecord.h"

using namespace capture_test;

namespace {

TPacketPtr MakePacket(int ASize, int64_t APts, int AStream = 0) {
  TPacketPtr packet(ff::av_packet_alloc());
  EXPECT_EQ(ff::av_new_packet(packet.get(), ASize), 0);
  packet->pts = APts;
  packet->stream_index = AStream;
  return packet;
}

// Four buffers of the device's size, filled with a running byte count, and
// a record stream that is not open (nothing is recorded here: the tests
// hand the buffers to wave_callback themselves).
void PrepareWave(TBareCapture& ACapture, int ARate, int AChannels, int ABits, int ABufferSize, size_t AInputs = 1) {
  ACapture->sample_rate = ARate;
  ACapture->channels = AChannels;
  ACapture->sample_format = ABits;
  ACapture->wave_bufsize = ABufferSize;
  ACapture->wave = 1;
  ACapture->wave_st_idx = 1;
  ACapture->sample_fmt = ABits == 8 ? AV_SAMPLE_FMT_U8 : AV_SAMPLE_FMT_S16;
  fill_wave_format(ACapture.Get());
  const uint32_t size = wave_buffer_size(ACapture.Get());
  ASSERT_TRUE(open_sound_mixer(ACapture.Get(), AInputs));
  for (size_t n = 0; n < AInputs; ++n) {
    TWaveInput& input = ACapture->wave_in[n];
    for (size_t i = 0; i < 4; ++i) {
      input.Buf[i].reset(static_cast<uint8_t*>(ff::av_malloc(size)));
      // A byte count in 8 bits, or a slow wave in 16 (one whose samples the
      // clock correction's filter keeps as they are).
      for (uint32_t b = 0; b < size; ++b)
        input.Buf[i].get()[b] = ABits == 8 ? static_cast<uint8_t>(b) : static_cast<uint8_t>(b % 2 ? (b / 256) % 16 : 0);
      input.Hdr[i] = {input.Buf[i].get(), size, 0};
    }
    input.Handle = std::make_unique<TPulseRecordStream>();
  }
}

// The buffer at BufIdx of input AInput comes back with ABytes recorded
// until AClock.
bool BufferBack(TBareCapture& ACapture, uint32_t ABytes, int64_t AClock, size_t AInput = 0) {
  TWaveInput& input = ACapture->wave_in[AInput];
  input.Hdr[static_cast<size_t>(input.BufIdx)].BytesRecorded = ABytes;
  return wave_callback(ACapture.Get(), WIM_DATA, AClock, AInput);
}

std::vector<TPacketPtr> Queued(TBareCapture& ACapture) {
  std::vector<TPacketPtr> packets;
  std::lock_guard<std::mutex> guard(ACapture->mutex);
  for (TPacketPtr& packet : ACapture->pktl) packets.push_back(std::move(packet));
  ACapture->pktl.clear();
  ACapture->curbufsize = 0;
  return packets;
}

}  // namespace

TEST_F(CaptureTest, ReaderTakesPacketsInOrderAndKeepsCount) {
  TBareCapture capture;
  ASSERT_TRUE(append_packet(capture.Get(), MakePacket(100, 1)));
  ASSERT_TRUE(append_packet(capture.Get(), MakePacket(30, 2, 1)));
  EXPECT_EQ(capture->curbufsize, 130);
  TPacketPtr packet(ff::av_packet_alloc());
  EXPECT_EQ(gdicapture_read_packet(capture.Context(), packet.get()), 100);
  EXPECT_EQ(packet->pts, 1);
  EXPECT_EQ(capture->curbufsize, 30);
  ff::av_packet_unref(packet.get());
  EXPECT_EQ(gdicapture_read_packet(capture.Context(), packet.get()), 30);
  EXPECT_EQ(packet->stream_index, 1);
  EXPECT_EQ(capture->curbufsize, 0);
  EXPECT_EQ(capture->Started, 1) << "the first read starts the producers";
  EXPECT_TRUE(Logged("Count of X11 connections: "));
}

TEST_F(CaptureTest, EmptyQueueAnswersTryAgain) {
  TBareCapture capture;
  TPacketPtr packet(ff::av_packet_alloc());
  capture.Context()->flags |= AVFMT_FLAG_NONBLOCK;
  EXPECT_EQ(gdicapture_read_packet(capture.Context(), packet.get()), AVERROR(EAGAIN));
  EXPECT_TRUE(Logged("non-block, need read again"));
  capture.Context()->flags &= ~AVFMT_FLAG_NONBLOCK;
  EXPECT_EQ(gdicapture_read_packet(capture.Context(), packet.get()), AVERROR(EAGAIN));
  EXPECT_TRUE(Logged("wait timeout, need read again"));
}

TEST_F(CaptureTest, AppendWakesAWaitingReaderWithoutLosingAWakeUp) {
  TBareCapture capture;
  constexpr int count = 2000;
  std::thread producer([&] {
    for (int i = 0; i < count; ++i) {
      append_packet(capture.Get(), MakePacket(8, i));
      if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  TPacketPtr packet(ff::av_packet_alloc());
  int received = 0, timeouts = 0;
  while (received < count && timeouts < 3) {
    const int result = gdicapture_read_packet(capture.Context(), packet.get());
    if (result == AVERROR(EAGAIN)) {
      ++timeouts;
      continue;
    }
    ASSERT_EQ(result, 8);
    EXPECT_EQ(packet->pts, received);
    ff::av_packet_unref(packet.get());
    ++received;
  }
  producer.join();
  EXPECT_EQ(received, count);
  // A lost wake-up would show as a read that waited out its second.
  EXPECT_EQ(timeouts, 0);
}

TEST_F(CaptureTest, StoppedDeviceDeliversWhatIsQueuedThenItsError) {
  const struct {
    int error;
    int result;
  } cases[] = {{AVERROR(ENOMEM), AVERROR(ENOMEM)}, {AVERROR(EIO), AVERROR(EIO)}, {0, AVERROR_EOF}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    TBareCapture capture;
    ASSERT_TRUE(append_packet(capture.Get(), MakePacket(10, 0)));
    EXPECT_TRUE(stop_capture(capture.Get(), c.error));
    EXPECT_FALSE(stop_capture(capture.Get(), AVERROR(EPERM))) << "the first failure is the one kept";
    EXPECT_FALSE(append_packet(capture.Get(), MakePacket(10, 1))) << "nothing is queued once stopped";
    TPacketPtr packet(ff::av_packet_alloc());
    EXPECT_EQ(gdicapture_read_packet(capture.Context(), packet.get()), 10);
    EXPECT_EQ(gdicapture_read_packet(capture.Context(), packet.get()), c.result);
    EXPECT_EQ(gdicapture_read_packet(capture.Context(), packet.get()), c.result);
  }
}

TEST_F(CaptureTest, StopWakesAWaitingReader) {
  TBareCapture capture;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop_capture(capture.Get(), 0);
  });
  TPacketPtr packet(ff::av_packet_alloc());
  EXPECT_EQ(gdicapture_read_packet(capture.Context(), packet.get()), AVERROR_EOF);
  stopper.join();
}

TEST(CaptureDrop, ThresholdsDropOneToFourFramesInFour) {
  const struct {
    int64_t fullness;
    int dropped;
  } cases[] = {{0, 0}, {61, 0}, {62, 1}, {74, 1}, {75, 2}, {86, 2}, {87, 3}, {99, 3}, {100, 4}, {250, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fullness);
    // Whatever the frame counter's phase, four frames in a row see every
    // threshold once.
    for (uint32_t start : {0u, 1u, 2u, 3u, UINT32_MAX - 1}) {
      uint32_t frame = start;
      int dropped = 0;
      int64_t fullness = 0;
      for (int i = 0; i < 4; ++i) dropped += DropFrame(c.fullness * 1000, 100000, frame, fullness);
      EXPECT_EQ(dropped, c.dropped);
      EXPECT_EQ(fullness, c.fullness);
      EXPECT_EQ(frame, start + 4);
    }
  }
  // No room at all: every frame is dropped once anything is queued.
  uint32_t frame = 0;
  int64_t fullness = 0;
  EXPECT_FALSE(DropFrame(0, 0, frame, fullness));
  EXPECT_TRUE(DropFrame(1, 0, frame, fullness));
}

TEST_F(CaptureTest, DroppedFrameIsLogged) {
  TBareCapture capture(1000);
  capture->curbufsize = 620;
  capture->video_frame_num = 3;  // the next frame meets the 62 % threshold
  EXPECT_TRUE(buffer_too_full(capture.Get()));
  EXPECT_FALSE(buffer_too_full(capture.Get()));
  EXPECT_EQ(MessagesWith("frame dropped"), std::vector<std::string>{"real-time buffer 62% full! frame dropped!"});
}

TEST(CapturePixelFormat, ByDepth) {
  const struct {
    int bpp, depth;
    bool bgr0;
    TPixelFormatCheck check;
    AVPixelFormat format;
  } cases[] = {
      {32, 24, true, pfOk, AV_PIX_FMT_BGR0},
      {16, 16, false, pfOk, AV_PIX_FMT_RGB565LE},
      {16, 15, false, pfOk, AV_PIX_FMT_RGB555LE},
      {24, 24, false, pfOk, AV_PIX_FMT_BGR24},
      {32, 30, false, pfUnsupported, AV_PIX_FMT_NONE},
      {32, 24, false, pfUnsupported, AV_PIX_FMT_NONE},  // another byte order
      {8, 8, false, pfUnsupported, AV_PIX_FMT_NONE},    // colour-mapped
      {0, 0, false, pfUnsupported, AV_PIX_FMT_NONE},
      {15, 15, false, pfInvalidProperties, AV_PIX_FMT_NONE},
      {4, 4, false, pfInvalidProperties, AV_PIX_FMT_NONE},
      {1, 1, false, pfInvalidProperties, AV_PIX_FMT_NONE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bpp) + " bpp, depth " + std::to_string(c.depth));
    AVPixelFormat format = AV_PIX_FMT_YUV420P;
    EXPECT_EQ(PixelFormatForImage(c.bpp, c.depth, c.bgr0, format), c.check);
    EXPECT_EQ(format, c.format);
  }
}

TEST_F(CaptureTest, WaveFormatAndBufferSizes) {
  const struct {
    int rate, channels, bits, bufsize;
    int align;
    int64_t perSecond;
    uint32_t size;
  } cases[] = {
      {44100, 2, 16, 65536, 4, 176400, 65536}, {8000, 1, 8, 65536, 1, 8000, 65536},
      {44100, 3, 8, 65536, 3, 132300, 65535},  {22050, 3, 16, 1000, 6, 132300, 996},
      {44100, 3, 16, 3, 6, 264600, 6},  // never less than one block
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    TBareCapture capture;
    capture->sample_rate = c.rate;
    capture->channels = c.channels;
    capture->sample_format = c.bits;
    capture->wave_bufsize = c.bufsize;
    fill_wave_format(capture.Get());
    EXPECT_EQ(capture->WaveFormat.FormatTag, 1);
    EXPECT_EQ(capture->WaveFormat.BlockAlign, c.align);
    EXPECT_EQ(capture->WaveFormat.AvgBytesPerSec, c.perSecond);
    EXPECT_EQ(capture->WaveFormat.BitsPerSample, c.bits);
    EXPECT_EQ(wave_buffer_size(capture.Get()), c.size);
  }
}

TEST_F(CaptureTest, SoundBeforeTheFirstReadOrFrameIsRecycled) {
  TBareCapture capture;
  PrepareWave(capture, 8000, 1, 8, 4000);  // half a second a buffer
  capture->screen = 1;
  EXPECT_TRUE(BufferBack(capture, 4000, 1000000));
  EXPECT_TRUE(BufferBack(capture, 0, 1100000));  // an empty buffer: no message
  EXPECT_EQ(MessagesWith("skip wave data"), std::vector<std::string>{"not started, skip wave data 4000 bytes"});
  capture->Started = 1;
  EXPECT_TRUE(BufferBack(capture, 4000, 1500000));  // started, but no frame yet
  EXPECT_TRUE(Queued(capture).empty());
  EXPECT_EQ(capture->wave_in[0].BufIdx, 3) << "every buffer went back, in ring order";
  EXPECT_EQ(capture->time_start, 0) << "with video, the first frame sets the start";
}

TEST_F(CaptureTest, SoundStartsWithTheFirstFrameAndKeepsItsPace) {
  TBareCapture capture;
  PrepareWave(capture, 8000, 1, 8, 2000);  // a quarter of a second a buffer
  capture->screen = 1;
  capture->Started = 1;
  // The first frame was grabbed 0.1 s into a buffer whose last sample was
  // recorded at 2.15 s (recorded from 1.9 s): its first 0.1 s are cut off.
  // The first half second of sound is held until the start is settled.
  capture->time_start = 2000000;
  EXPECT_TRUE(BufferBack(capture, 2000, 2150000));
  EXPECT_TRUE(Queued(capture).empty()) << "held while settling";
  EXPECT_TRUE(BufferBack(capture, 2000, 2400000));
  EXPECT_TRUE(BufferBack(capture, 2000, 2650000));
  const std::vector<TPacketPtr> packets = Queued(capture);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0]->pts, 0);
  EXPECT_NEAR(packets[0]->data[0], 800 % 256, 1) << "the cut starts 800 bytes in";
  EXPECT_EQ(packets[0]->stream_index, 1);
  // The resampler that keeps the sound on the capture clock holds a few
  // samples back; the next packet starts where the last one ended.
  EXPECT_NEAR(packets[0]->size, 3200, 64);
  EXPECT_EQ(packets[1]->pts, int64_t{packets[0]->size} * 1000000 / 8000) << "no gap, no overlap";
  EXPECT_EQ(packets[1]->size, 2000);
}

TEST_F(CaptureTest, SoundOnlyStartsWithItsFirstBuffer) {
  TBareCapture capture;
  PrepareWave(capture, 44100, 2, 16, 17640);  // 0.1 s
  capture->Started = 1;
  EXPECT_TRUE(BufferBack(capture, 17640, 5100000));
  EXPECT_TRUE(BufferBack(capture, 17640, 5200000));
  EXPECT_TRUE(BufferBack(capture, 17640, 5300000));
  EXPECT_TRUE(BufferBack(capture, 17640, 5403000));
  EXPECT_EQ(capture->time_start, 5000000);
  const std::vector<TPacketPtr> packets = Queued(capture);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0]->pts, 0);
  // 3 ms of arrival jitter moves no stamp: the samples are counted, and the
  // sound is drawn towards the clock by a little resampling, not a jump.
  EXPECT_EQ(packets[1]->pts, (int64_t{packets[0]->size} / 4 * 1000000 + 22050) / 44100);
  EXPECT_NEAR(packets[1]->size, 17640, 4 * 4);
  EXPECT_GT(capture->mixer->Track(0).Correction(), 0) << "the sound came late: it is stretched";
}

TEST_F(CaptureTest, PausedSoundIsDroppedAndItsTimeRemoved) {
  TBareCapture capture;
  TPauseFlagRegistration flag;
  capture->Paused = flag.Object();
  PrepareWave(capture, 8000, 1, 8, 800);  // 0.1 s
  capture->screen = 1;
  capture->Started = 1;
  capture->time_start = 1000000;
  EXPECT_TRUE(BufferBack(capture, 800, 1200000));  // recorded from 1.1 s
  flag.Flag() = 1;
  for (int64_t clock = 1300000; clock <= 4200000; clock += 100000) EXPECT_TRUE(BufferBack(capture, 800, clock));
  EXPECT_EQ(capture->PauseTime, 1300000);
  flag.Flag() = 0;
  // The first buffer after the pause: 3 s after the first paused one. The
  // buffer held before the pause goes out with it.
  EXPECT_TRUE(BufferBack(capture, 800, 4300000));
  EXPECT_EQ(capture->PauseTime, 0);
  EXPECT_EQ(capture->TotalPauseTime, 3000000);
  EXPECT_TRUE(BufferBack(capture, 800, 4400000));
  const std::vector<TPacketPtr> packets = Queued(capture);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0]->pts, 100000);
  EXPECT_NEAR(packets[0]->size, 1600, 64) << "the buffers before and after the pause, end to end";
  EXPECT_EQ(packets[1]->pts, 100000 + int64_t{packets[0]->size} * 1000000 / 8000)
      << "the stamps go on where they stopped";
  EXPECT_EQ(packets[1]->size, 800);
}

TEST_F(CaptureTest, LostSoundServerStopsTheDeviceWithEndOfFile) {
  TBareCapture capture;
  PrepareWave(capture, 8000, 1, 8, 800);
  capture->Started = 1;
  EXPECT_FALSE(wave_callback(capture.Get(), WIM_CLOSE, 1000));
  EXPECT_EQ(capture->Stoped, 1);
  EXPECT_EQ(capture->error, 0);
  EXPECT_EQ(MessagesWith("waveIn device"), std::vector<std::string>{"waveIn device closed."});
  EXPECT_FALSE(BufferBack(capture, 800, 2000)) << "a stopped device handles nothing";
  EXPECT_TRUE(Queued(capture).empty());
  TPacketPtr packet(ff::av_packet_alloc());
  EXPECT_EQ(gdicapture_read_packet(capture.Context(), packet.get()), AVERROR_EOF);
}

TEST_F(CaptureTest, SoundPacketAllocationFailuresStopTheDevice) {
  const struct {
    size_t limit;
    const char* message;
  } cases[] = {{16, "av_mallocz() error"}, {1000, "av_new_packet() error"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    FCollector.Clear();
    TBareCapture capture;
    PrepareWave(capture, 8000, 1, 8, 4000);
    capture->Started = 1;
    // The first buffers set up the memory of the resampler that keeps the
    // sound on the capture clock.
    for (int64_t clock = 1000000; clock < 3000000; clock += 500000) EXPECT_TRUE(BufferBack(capture, 4000, clock));
    ff::av_max_alloc(c.limit);
    const bool handled = BufferBack(capture, 4000, 3000000);
    ff::av_max_alloc(INT_MAX);
    EXPECT_FALSE(handled);
    EXPECT_EQ(capture->Stoped, 1);
    EXPECT_EQ(capture->error, AVERROR(ENOMEM));
    EXPECT_EQ(MessagesWith("error"), std::vector<std::string>{c.message});
  }
}

TEST_F(CaptureTest, HandingBackWithoutADeviceFails) {
  TBareCapture capture;
  EXPECT_FALSE(queue_wave_buffer(capture.Get()));
  EXPECT_TRUE(Logged("WaveHandle is invalid."));
}
