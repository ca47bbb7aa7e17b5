// Recording from PulseAudio: the desktop's 440 Hz tone arrives in real time
// from the default source and from a source named by its index, in the
// formats the capture device asks for; a lost server ends a blocked read as
// "closed", and Abort ends it as "aborted".
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "DesktopTestSupport.h"
#include "platform/pulse/PulseDevices.h"
#include "platform/pulse/PulseRecord.h"

using namespace desktop_test;
using TClock = std::chrono::steady_clock;

namespace {

// The first channel's samples as numbers around 0.
std::vector<double> FirstChannel(const std::vector<uint8_t>& ABytes, const TAudioFormat& AFormat) {
  std::vector<double> samples;
  const size_t block = static_cast<size_t>(AFormat.BlockAlign());
  for (size_t offset = 0; offset + block <= ABytes.size(); offset += block) {
    if (AFormat.SampleFormat == sfU8)
      samples.push_back(ABytes[offset] - 128.0);
    else
      samples.push_back(static_cast<int16_t>(ABytes[offset] | ABytes[offset + 1] << 8));
  }
  return samples;
}

const TPulseDevice* FindDevice(const std::vector<TPulseDevice>& ADevices, const std::string& AName) {
  auto found = std::find_if(ADevices.begin(), ADevices.end(),
                            [&](const TPulseDevice& ADevice) { return ADevice.Name == AName; });
  return found == ADevices.end() ? nullptr : &*found;
}

// Reads one second in tenths and checks pace and tone.
void ExpectToneInRealTime(TPulseRecordStream& AStream, double AFrequency) {
  const TAudioFormat& format = AStream.Format();
  const size_t tenth = static_cast<size_t>(format.BytesPerSecond() / 10);
  std::vector<uint8_t> buffer(tenth), second;
  // The first buffer may hold sound from before the stream settled.
  TPlatformResult read = AStream.Read(buffer.data(), buffer.size());
  ASSERT_TRUE(read) << read.Text;
  const auto start = TClock::now();
  auto last = start;
  double longestGap = 0;
  for (int i = 0; i < 10; ++i) {
    read = AStream.Read(buffer.data(), buffer.size());
    ASSERT_TRUE(read) << read.Text;
    const auto now = TClock::now();
    longestGap = std::max(longestGap, std::chrono::duration<double>(now - last).count());
    last = now;
    second.insert(second.end(), buffer.begin(), buffer.end());
  }
  const double seconds = std::chrono::duration<double>(last - start).count();
  // Sound arrives as it is played, a tenth at a time, not in blocks of
  // seconds (which a missing fragment size gives).
  EXPECT_GT(seconds, 0.7) << format.Text();
  EXPECT_LT(seconds, 1.5) << format.Text();
  EXPECT_LT(longestGap, 0.4) << format.Text();
  EXPECT_TRUE(HasTone(FirstChannel(second, format), AFrequency, format.SampleRate)) << format.Text();
}

}  // namespace

TEST(PulseRecord, DefaultSourceDeliversTheToneInRealTimeInEachFormat) {
  ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "start the desktop with scripts/desktop-start";
  const TAudioFormat formats[] = {{44100, 2, sfS16}, {8000, 1, sfU8}, {48000, 1, sfS16}, {22050, 3, sfS16}};
  for (const TAudioFormat& format : formats) {
    TPulseRecordStream stream;
    const TPlatformResult opened =
        stream.Open(PulseDefaultDevice, format, static_cast<size_t>(format.BytesPerSecond() / 10));
    ASSERT_TRUE(opened) << format.Text() << ": " << opened.Text;
    EXPECT_EQ(stream.SourceName(), "sine_rt");
    ExpectToneInRealTime(stream, 440);
  }
}

TEST(PulseRecord, SourceIsChosenByItsIndex) {
  std::vector<TPulseDevice> sources;
  const TPlatformResult listed = ListPulseSources(sources);
  ASSERT_TRUE(listed) << listed.Text;
  const TPulseDevice* tone = FindDevice(sources, "sine_rt");
  ASSERT_NE(tone, nullptr);
  EXPECT_EQ(tone->Description, "Tone440");
  EXPECT_FALSE(tone->IsMonitor);
  const TPulseDevice* monitor = FindDevice(sources, "speakers.monitor");
  ASSERT_NE(monitor, nullptr);
  EXPECT_TRUE(monitor->IsMonitor);

  TPulseRecordStream stream;
  const TAudioFormat format{44100, 2, sfS16};
  TPlatformResult opened = stream.Open(tone->Index, format, 17640);
  ASSERT_TRUE(opened) << opened.Text;
  EXPECT_EQ(stream.SourceName(), "sine_rt");
  ExpectToneInRealTime(stream, 440);

  uint32_t unknown = 0;
  for (const TPulseDevice& source : sources) unknown = std::max(unknown, source.Index + 1000);
  opened = stream.Open(unknown, format, 17640);
  EXPECT_EQ(opened.Outcome, psNotFound);
  EXPECT_EQ(opened.Text, "No PulseAudio source has the index " + std::to_string(unknown) + ".");
  EXPECT_FALSE(stream.IsOpen());
}

TEST(PulseRecord, RefusesFormatsPulseAudioCannotCarry) {
  const TAudioFormat formats[] = {{44100, 0, sfS16}, {44100, 33, sfS16}, {0, 2, sfS16}, {-8000, 1, sfU8}};
  for (const TAudioFormat& format : formats) {
    TPulseRecordStream stream;
    const TPlatformResult opened = stream.Open(PulseDefaultDevice, format, 4096);
    EXPECT_EQ(opened.Outcome, psUnsupported) << format.Text();
    EXPECT_NE(opened.Text.find(format.Text()), std::string::npos) << opened.Text;
  }
}

TEST(PulseRecord, AbortEndsABlockedRead) {
  TPulseRecordStream stream;
  const TAudioFormat format{44100, 2, sfS16};
  ASSERT_TRUE(stream.Open(PulseDefaultDevice, format, 17640));
  std::vector<uint8_t> tenSeconds(static_cast<size_t>(format.BytesPerSecond()) * 10);
  TPlatformResult read;
  std::atomic<bool> returned{false};
  std::thread reader([&] {
    read = stream.Read(tenSeconds.data(), tenSeconds.size());
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(returned);
  stream.Abort();
  // Not a measure of speed: a read that ignores Abort would hang for ten
  // seconds.
  EXPECT_TRUE(WaitUntil([&] { return returned.load(); }, 3000));
  reader.join();
  EXPECT_EQ(read.Outcome, psAborted);
  EXPECT_EQ(stream.Read(tenSeconds.data(), 4).Outcome, psAborted);
}

TEST(PulseRecord, LosingTheServerEndsABlockedReadAsClosed) {
  TPrivateSoundServer server;
  ASSERT_TRUE(server.Start());
  std::vector<TPulseDevice> sources;
  ASSERT_TRUE(WaitUntil([&] { return ListPulseSources(sources, server.Server()).Ok(); }, 10000));
  EXPECT_NE(FindDevice(sources, "quiet.monitor"), nullptr);

  TPulseRecordStream stream;
  const TAudioFormat format{44100, 2, sfS16};
  const TPlatformResult opened = stream.Open(PulseDefaultDevice, format, 17640, "closing test", server.Server());
  ASSERT_TRUE(opened) << opened.Text;
  EXPECT_EQ(stream.SourceName(), "quiet.monitor");
  std::vector<uint8_t> fiveSeconds(static_cast<size_t>(format.BytesPerSecond()) * 5);
  TPlatformResult read;
  std::atomic<bool> returned{false};
  TClock::time_point returnedAt;
  std::thread reader([&] {
    read = stream.Read(fiveSeconds.data(), fiveSeconds.size());
    returnedAt = TClock::now();
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_FALSE(returned) << read.Text;
  const auto killedAt = TClock::now();
  server.Kill();
  // A read that missed the loss would wait for sound that never comes.
  EXPECT_TRUE(WaitUntil([&] { return returned.load(); }, 3000));
  reader.join();
  EXPECT_EQ(read.Outcome, psClosed) << read.Text;
  EXPECT_NE(read.Text.find("Connection terminated"), std::string::npos) << read.Text;
  RecordProperty(
      "ClosedAfterMs",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(returnedAt - killedAt).count()));
  stream.Close();

  // No server: opening and listing fail with the system's reason.
  const TPlatformResult reopened = stream.Open(PulseDefaultDevice, format, 17640, "closing test", server.Server());
  EXPECT_EQ(reopened.Outcome, psFailed);
  EXPECT_NE(reopened.Text.find("Connection refused"), std::string::npos) << reopened.Text;
  const TPlatformResult relisted = ListPulseSources(sources, server.Server());
  EXPECT_EQ(relisted.Outcome, psFailed);
  EXPECT_NE(relisted.Text.find("Connection refused"), std::string::npos) << relisted.Text;
  EXPECT_TRUE(sources.empty());
}

// A read that takes less than a fragment leaves the rest for the next one.
// Losing the server in between must still end that next read (and the
// close) with "closed": the library must not be left holding the server's
// memory for it, which made its own thread wait with the loop locked.
TEST(PulseRecord, LosingTheServerBetweenReadsOfPartsOfAFragmentEndsTheNextRead) {
  TPrivateSoundServer server;
  ASSERT_TRUE(server.Start());
  std::vector<TPulseDevice> sources;
  ASSERT_TRUE(WaitUntil([&] { return ListPulseSources(sources, server.Server()).Ok(); }, 10000));
  TPulseRecordStream stream;
  const TAudioFormat format{44100, 2, sfS16};
  ASSERT_TRUE(stream.Open(PulseDefaultDevice, format, 17640, "closing test", server.Server()));
  // A tenth of a fragment, twice: the second comes out of the same fragment.
  std::vector<uint8_t> part(1764);
  ASSERT_TRUE(stream.Read(part.data(), part.size()));
  ASSERT_TRUE(stream.Read(part.data(), part.size()));

  THangWatchdog watchdog(10, "a read or close after losing the server hangs");
  server.Kill();
  // Time for the library to meet the loss before the next read.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::vector<uint8_t> second(static_cast<size_t>(format.BytesPerSecond()));
  const TPlatformResult read = stream.Read(second.data(), second.size());
  EXPECT_EQ(read.Outcome, psClosed) << read.Text;
  stream.Close();
  watchdog.Disarm();
}
