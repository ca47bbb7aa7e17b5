// The pull-mode player on the test desktop's sound server: it asks for sound
// at about the rate it plays, asks for nothing while paused or after Close,
// and reports an unreachable or vanished server without hanging.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "DesktopTestSupport.h"
#include "platform/pulse/WavePlayer.h"

using namespace desktop_test;
using namespace std::chrono_literals;

namespace {

// Counts what the player pulls and checks each request is whole frames.
struct TPullCounter {
  // The counters are atomic because the player calls back while the test thread sleeps or polls,
  // so both sides touch them at once.
  std::atomic<uint64_t> Bytes{0};
  std::atomic<uint64_t> Calls{0};
  std::atomic<uint64_t> Ragged{0};
  std::atomic<size_t> Largest{0};
  // A frame is 4 bytes for two channels of two-byte samples, which also gives the 44100 * 4 =
  // 176400 bytes a second used below. A test with another channel count has to set it.
  size_t FrameBytes = 4;

  // The callback keeps a pointer to this counter, so the counter must outlive the player. The
  // tests declare it first, and it is then destroyed last.
  TWavePlayer::TPullCallback Callback() {
    return [this](uint8_t* ABuffer, size_t ABytes) {
      std::memset(ABuffer, 0, ABytes);
      Bytes += ABytes;
      ++Calls;
      if (ABytes % FrameBytes != 0) ++Ragged;
      if (ABytes > Largest) Largest = ABytes;
    };
  }
};

// The steady clock is the default so that a change of the system's time cannot distort a measured
// span.
template <class TClock = std::chrono::steady_clock>
double SecondsSince(typename TClock::time_point AStart) {
  return std::chrono::duration<double>(TClock::now() - AStart).count();
}

}  // namespace

TEST(WavePlayer, PullsAtAboutThePlayingRatePausesResumesAndCloses) {
  ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "start the desktop with scripts/desktop-start";
  TPullCounter counter;
  TWavePlayer player;
  ASSERT_TRUE(player.Open(44100, 2, counter.Callback())) << player.LastError();
  EXPECT_TRUE(player.IsOpen());
  EXPECT_FALSE(player.IsPaused());

  // Past the first fill of the server's buffer (an idle null sink wakes up
  // only after its 2 s block), one second of playing.
  ASSERT_TRUE(WaitUntil([&] { return counter.Calls > 5; }, 5000)) << "the server asks for no sound";
  uint64_t before = counter.Bytes;
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);
  // Divided by the time that really passed, since sleep_for may take longer than the second asked
  // for.
  double rate = (counter.Bytes - before) / SecondsSince(start);
  // 176400 bytes a second; loosely, the null sink's clock is the system's.
  EXPECT_GT(rate, 176400 * 0.5) << "pulled " << counter.Bytes - before << " bytes";
  EXPECT_LT(rate, 176400 * 2.0) << "pulled " << counter.Bytes - before << " bytes";
  EXPECT_EQ(counter.Ragged, 0u) << "a request was not whole frames";
  // 16384 bytes are 4096 frames, about 93 ms of sound at 44100 Hz. Larger requests would make the
  // callback produce sound further ahead.
  EXPECT_LE(counter.Largest, 16384u);

  player.Pause();
  EXPECT_TRUE(player.IsPaused());
  EXPECT_TRUE(player.IsOpen());
  // Read after Pause has returned. The exact comparison below therefore also demands that no
  // callback is still adding bytes by then.
  before = counter.Bytes;
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(counter.Bytes, before) << "pulled while paused";

  player.Resume();
  EXPECT_FALSE(player.IsPaused());
  // A quarter of a second of sound, 44100 bytes, must be pulled beyond the paused count, so a
  // single small request is not enough.
  EXPECT_TRUE(WaitUntil([&] { return counter.Bytes > before + 176400 / 4; }, 3000)) << "no pulls after Resume";

  start = std::chrono::steady_clock::now();
  player.Close();
  EXPECT_LT(SecondsSince(start), 2.0) << "Close took long";
  EXPECT_FALSE(player.IsOpen());
  EXPECT_FALSE(player.IsPaused());
  const uint64_t calls = counter.Calls;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(counter.Calls, calls) << "a callback after Close";
  // Calls on a closed player do nothing.
  player.Pause();
  player.Resume();
  EXPECT_FALSE(player.IsPaused());
}

TEST(WavePlayer, CloseWaitsForARunningCallbackAndNoneFollows) {
  ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "start the desktop with scripts/desktop-start";
  // The callback refers to these flags, so they stand before the player and outlive it.
  std::atomic<bool> inside{false}, closed{false}, lateCall{false};
  std::atomic<int> calls{0};
  TWavePlayer player;
  ASSERT_TRUE(player.Open(48000, 1, [&](uint8_t* ABuffer, size_t ABytes) {
    // The flag is set only after Close has returned, so a callback that finds it set here is
    // running too late.
    if (closed) lateCall = true;
    inside = true;
    std::memset(ABuffer, 0, ABytes);
    // A slow callback: Close comes while it runs.
    if (++calls == 3) std::this_thread::sleep_for(200ms);
    inside = false;
  })) << player.LastError();
  // The third call raises the count before it sleeps and keeps the inside flag set for 200 ms,
  // which gives this wait time to catch it and Close a running callback to meet.
  ASSERT_TRUE(WaitUntil([&] { return calls >= 3 && inside; }, 3000));
  player.Close();
  closed = true;
  EXPECT_FALSE(inside) << "Close returned while the callback ran";
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(lateCall);
}

TEST(WavePlayer, ChannelsAreInFFmpegsDefaultOrder) {
  ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "start the desktop with scripts/desktop-start";
  // Four channels are the case to watch: the expected map has a front and a rear centre, not two
  // rear speakers.
  const std::pair<int32_t, std::string> layouts[] = {
      {1, "mono"},
      {2, "front-left,front-right"},
      {4, "front-left,front-right,front-center,rear-center"},
      {6, "front-left,front-right,front-center,lfe,rear-left,rear-right"},
  };
  for (const auto& [channels, map] : layouts) {
    TWavePlayer player;
    ASSERT_TRUE(player.Open(48000, channels, [](uint8_t* ABuffer, size_t ABytes) { std::memset(ABuffer, 0, ABytes); }))
        << player.LastError();
    // The listing is taken while the player is open, since its stream is what the server has to
    // describe. Each round has its own player, gone before the next layout is tried.
    const std::string listing = CommandOutput("pactl list sink-inputs 2>/dev/null");
    // The newline ends the match. Without it the map for two channels would also be found at the
    // start of the one for four or six.
    EXPECT_NE(listing.find("Channel Map: " + map + "\n"), std::string::npos) << channels << " channels:\n" << listing;
  }
}

TEST(WavePlayer, RefusesBadFormatsAndUnreachableServersWithAReason) {
  TWavePlayer player;
  auto silence = [](uint8_t* ABuffer, size_t ABytes) { std::memset(ABuffer, 0, ABytes); };
  // Each case spoils one value and keeps the other plausible, so a refusal can be traced to the
  // rate or to the channel count.
  struct TCase {
    int32_t Rate, Channels;
  } bad[] = {{0, 2}, {-44100, 2}, {44100, 0}, {44100, 64}, {100000000, 2}};
  for (const TCase& c : bad) {
    EXPECT_FALSE(player.Open(c.Rate, c.Channels, silence)) << c.Rate << " Hz, " << c.Channels << " channels";
    EXPECT_NE(player.LastError().find("cannot carry"), std::string::npos) << player.LastError();
    EXPECT_FALSE(player.IsOpen());
  }
  EXPECT_FALSE(player.Open(44100, 2, nullptr));
  EXPECT_FALSE(player.LastError().empty());

  // Set only now, so that the refusals above do not depend on an unreachable server. The format is
  // a good one this time, which leaves the connection as the reason to fail.
  TScopedEnvironment server("PULSE_SERVER", "unix:/nonexistent");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(player.Open(44100, 2, silence));
  EXPECT_LT(SecondsSince(start), 6.0);
  EXPECT_NE(player.LastError().find("Cannot connect to the sound server"), std::string::npos) << player.LastError();
  EXPECT_FALSE(player.IsOpen());
}

TEST(WavePlayer, AServerThatGoesAwayClosesThePlayerWithAReason) {
  // A server of the test's own, because it is killed below and the other tests still need the
  // desktop's.
  TPrivateSoundServer sound;
  ASSERT_TRUE(sound.Start());
  TScopedEnvironment server("PULSE_SERVER", sound.Server());
  TPullCounter counter;
  TWavePlayer player;
  ASSERT_TRUE(player.Open(44100, 2, counter.Callback())) << player.LastError();
  // Sound must be flowing before the kill, so that the loss hits a running stream and not one
  // still starting.
  ASSERT_TRUE(WaitUntil([&] { return counter.Bytes > 0; }));

  sound.Kill();
  // Nothing but IsOpen is called while waiting: the player has to find out about the loss by
  // itself.
  EXPECT_TRUE(WaitUntil([&] { return !player.IsOpen(); }, 3000)) << "the player did not notice";
  EXPECT_FALSE(player.LastError().empty());
  EXPECT_NE(player.LastError().find("lost"), std::string::npos) << player.LastError();
  // Pause, Resume and Close on the broken player neither block nor crash.
  const auto start = std::chrono::steady_clock::now();
  player.Pause();
  player.Resume();
  player.Close();
  EXPECT_LT(SecondsSince(start), 2.0);
  EXPECT_FALSE(player.LastError().empty()) << "Close forgot why the stream ended";
}
