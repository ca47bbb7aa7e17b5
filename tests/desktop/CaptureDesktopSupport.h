// Desktop tests of the capture device: reading its packets for a while,
// looking at the pixels of its frames and at the screen, and the sound.
// Include after gtest; Xlib is not included here.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../unit/CaptureTestSupport.h"
#include "DesktopTestSupport.h"
#include "platform/x11/X11ScreenGrabber.h"

namespace capture_test {

struct TReadPacket {
  int Stream = 0;
  int64_t Pts = 0;
  int Size = 0;
  // Marked by the device as the previous picture again, not grabbed.
  bool Repeated = false;
  std::vector<uint8_t> Data;  // kept only when asked for
};

// 0xRRGGBB of a BGR0 frame's pixel.
inline uint32_t PixelOf(const uint8_t* AFrame, int AStride, int AX, int AY) {
  const uint8_t* p = AFrame + static_cast<size_t>(AY) * static_cast<size_t>(AStride) + static_cast<size_t>(AX) * 4;
  return uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

// The first channel of s16 interleaved sound, as numbers.
inline std::vector<double> FirstChannelS16(const std::vector<uint8_t>& ABytes, int AChannels) {
  std::vector<double> samples;
  const size_t block = static_cast<size_t>(AChannels) * 2;
  for (size_t at = 0; at + block <= ABytes.size(); at += block)
    samples.push_back(static_cast<int16_t>(ABytes[at] | ABytes[at + 1] << 8));
  return samples;
}

// A region of the screen, looked at through a grabber of the test's own.
class TScreenshot {
public:
  explicit TScreenshot(const TScreenRect& ARegion) : FGrabber(FDisplay), FRegion(ARegion) {
    FOpened = FDisplay.Open() && FGrabber.Open(ARegion.Width, ARegion.Height);
  }
  bool Take() { return FOpened && FGrabber.Grab(FRegion.Left, FRegion.Top).Ok(); }
  // 0xRRGGBB at (x, y) of the screen.
  uint32_t At(int AX, int AY) const {
    return PixelOf(FGrabber.Pixels(), FGrabber.Stride(), AX - FRegion.Left, AY - FRegion.Top);
  }
  // Pixels of ARect (screen coordinates) that are not AColour.
  int CountOther(const TScreenRect& ARect, uint32_t AColour) const {
    int other = 0;
    for (int y = ARect.Top; y < ARect.Bottom(); ++y)
      for (int x = ARect.Left; x < ARect.Right(); ++x) other += At(x, y) != AColour;
    return other;
  }
  // The ring ABorder wide round AInner shows AColour all round.
  bool RingIs(const TScreenRect& AInner, int ABorder, uint32_t AColour) const {
    const TScreenRect strips[] = {{AInner.Left - ABorder, AInner.Top - ABorder, AInner.Width + 2 * ABorder, ABorder},
                                  {AInner.Left - ABorder, AInner.Bottom(), AInner.Width + 2 * ABorder, ABorder},
                                  {AInner.Left - ABorder, AInner.Top, ABorder, AInner.Height},
                                  {AInner.Right(), AInner.Top, ABorder, AInner.Height}};
    for (const TScreenRect& strip : strips)
      if (CountOther(strip, AColour) != 0) return false;
    return true;
  }

private:
  TX11Display FDisplay;
  TX11ScreenGrabber FGrabber;
  TScreenRect FRegion;
  bool FOpened = false;
};

// A PulseAudio daemon of the test's own with the modules of AConfig after
// its socket (none: a server without any source).
class TSoundServer {
public:
  bool Start(const std::string& AConfig) {
    const std::string root = FFolder.Path();
    if (root.empty()) return false;
    std::filesystem::create_directories(root + "/pulse");
    std::filesystem::create_directories(root + "/home");
    FServer = "unix:" + root + "/pulse/native";
    std::ofstream(root + "/test.pa") << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << root
                                     << "/pulse/native\n"
                                     << AConfig;
    if (!FProcess.Start({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "-n", "-F",
                         root + "/test.pa", "--log-target=file:" + root + "/pulseaudio.log"},
                        {"DISPLAY", "HOME=" + root + "/home", "PULSE_RUNTIME_PATH=" + root + "/pulse"}))
      return false;
    return desktop_test::WaitUntil(
        [&] { return FProcess.Running() && std::filesystem::exists(root + "/pulse/native"); }, 10000);
  }
  void Kill() { FProcess.Kill(); }
  const std::string& Server() const { return FServer; }

private:
  TTempFolder FFolder;
  desktop_test::TChildProcess FProcess;
  std::string FServer;
};

class CaptureDesktopTest : public CaptureTest {
protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "start the desktop with scripts/desktop-start";
    CaptureTest::SetUp();
  }

  // Reads packets for ASeconds of wall time (AStop may end it earlier),
  // keeping the data of the packets of AKeepStream (-1: none). Stops at the
  // first error other than "try again", which ends up in FReadResult.
  std::vector<TReadPacket> ReadFor(double ASeconds, int AKeepStream = -1,
                                   const std::function<bool(const TReadPacket&)>& AStop = nullptr) {
    std::vector<TReadPacket> packets;
    TPacketPtr packet(ff::av_packet_alloc());
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(ASeconds);
    FReadResult = 0;
    while (std::chrono::steady_clock::now() < end) {
      const int result = ff::av_read_frame(FInput.get(), packet.get());
      if (result == AVERROR(EAGAIN)) continue;
      if (result < 0) {
        FReadResult = result;
        break;
      }
      TReadPacket read{packet->stream_index,
                       packet->pts,
                       packet->size,
                       ff::av_packet_get_side_data(packet.get(), AV_PKT_DATA_STRINGS_METADATA, nullptr) != nullptr,
                       {}};
      if (packet->stream_index == AKeepStream) read.Data.assign(packet->data, packet->data + packet->size);
      ff::av_packet_unref(packet.get());
      packets.push_back(std::move(read));
      if (AStop && AStop(packets.back())) break;
    }
    return packets;
  }

  static std::vector<const TReadPacket*> OfStream(const std::vector<TReadPacket>& APackets, int AStream) {
    std::vector<const TReadPacket*> found;
    for (const TReadPacket& packet : APackets)
      if (packet.Stream == AStream) found.push_back(&packet);
    return found;
  }

  int FReadResult = 0;
};

}  // namespace capture_test
