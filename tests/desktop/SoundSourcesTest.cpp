// The capture device's sound choices on the test desktop, whose default
// source plays 440 Hz and whose default output has 1 kHz played into it
// (scripts/desktop-start; each at half of full scale): the microphone, what
// the computer plays, both mixed; and sources that are missing, change or
// go away during a capture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "CaptureDesktopSupport.h"

using namespace capture_test;
using namespace desktop_test;

namespace {

// module-sine plays at half of full scale.
constexpr double ToneAmplitude = 16384;

double Db(double ALevel, double AReference) { return 20 * std::log10(ALevel / AReference); }

// The amplitude of AFrequency in ASamples, allowing for the pitch change of
// the clock correction (at most 0.1 %, and it may change while it settles):
// the median over quarter seconds, each short enough that a change of pitch
// within it does not spread the tone.
double Amplitude(const std::vector<double>& ASamples, double AFrequency) {
  constexpr size_t Window = 44100 / 4;
  std::vector<double> amplitudes;
  for (size_t at = 0; at + Window <= ASamples.size(); at += Window) {
    const std::vector<double> part(ASamples.begin() + static_cast<std::ptrdiff_t>(at),
                                   ASamples.begin() + static_cast<std::ptrdiff_t>(at + Window));
    double best = 0;
    for (double f = AFrequency * 0.9988; f <= AFrequency * 1.0012; f += 0.1)
      best = std::max(best, ToneLevel(part, f, 44100));
    amplitudes.push_back(2 * std::sqrt(best) / static_cast<double>(Window));
  }
  std::sort(amplitudes.begin(), amplitudes.end());
  return amplitudes.empty() ? 0 : amplitudes[amplitudes.size() / 2];
}

// Runs pactl against AServer; what it printed, or nullopt when it failed.
std::optional<std::string> Pactl(const std::vector<std::string>& AArguments, const std::string& AServer) {
  TTempFolder folder;
  const std::string output = folder.Path().string() + "/out";
  std::vector<std::string> arguments{"pactl", "-s", AServer};
  arguments.insert(arguments.end(), AArguments.begin(), AArguments.end());
  TChildProcess process;
  if (!process.Start(arguments, {}, output) || !WaitUntil([&] { return !process.Running(); }, 10000) ||
      process.ExitCode() != 0)
    return std::nullopt;
  std::ifstream in(output);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

}  // namespace

TEST_F(CaptureDesktopTest, EachSoundChoiceRecordsItsOwnTones) {
  const struct {
    const char* sound;
    bool mic, system;
  } cases[] = {{"mic", true, false}, {"system", false, true}, {"mic+system", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sound);
    FCollector.Clear();
    ASSERT_EQ(Open(std::string("audio=") + c.sound, {{"wavebufsize", "17640"}}), 0);
    const std::vector<TReadPacket> packets = ReadFor(4.0, 0);
    ASSERT_EQ(FReadResult, 0);
    std::vector<uint8_t> bytes;
    for (const TReadPacket& packet : packets) bytes.insert(bytes.end(), packet.Data.begin(), packet.Data.end());
    std::vector<double> left = FirstChannelS16(bytes, 2);
    // A source that starts late gives silence first: look at the last 1.5 s.
    ASSERT_GT(left.size(), 44100u * 3 / 2);
    left.erase(left.begin(), left.end() - 44100 * 3 / 2);
    const double tone440 = Amplitude(left, 440), tone1000 = Amplitude(left, 1000);
    if (c.mic) {
      EXPECT_LT(std::fabs(Db(tone440, ToneAmplitude)), 1) << tone440;
    } else {
      EXPECT_LT(Db(tone440, ToneAmplitude), -40) << "the microphone is not recorded";
    }
    if (c.system) {
      EXPECT_LT(std::fabs(Db(tone1000, ToneAmplitude)), 1) << tone1000;
    } else {
      EXPECT_LT(Db(tone1000, ToneAmplitude), -40) << "what the computer plays is not recorded";
    }
    // Full scale twice in a row is a clipped top.
    int flat = 0;
    for (size_t i = 1; i < left.size(); ++i) flat += std::fabs(left[i]) >= 32767 && std::fabs(left[i - 1]) >= 32767;
    EXPECT_EQ(flat, 0);
    EXPECT_EQ(MessagesWith("Recording sound from").size(),
              std::string(c.sound).find('+') == std::string::npos ? 1u : 2u);
    FInput.reset();
  }
}

TEST_F(CaptureDesktopTest, MissingSoundSourcesAreNamed) {
  TSoundServer noOutput;
  ASSERT_TRUE(noOutput.Start("load-module module-sine-source\n"));
  const struct {
    std::string server;
    const char* name;
    const char* message;
  } cases[] = {
      {noOutput.Server(), "audio=system",
       "The sound server has no default output, so there is no system sound to record."},
      {noOutput.Server(), "video=0:audio=mic+system",
       "The sound server has no default output, so there is no system sound to record."},
      {"", "audio=mic+999", "No PulseAudio source has the index 999."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<TScopedEnvironment> pulse;
    if (!c.server.empty()) pulse.emplace("PULSE_SERVER", c.server);
    FCollector.Clear();
    EXPECT_EQ(Open(c.name, {{"video_size", "100x100"}, {"capture_flags", "0"}}), AVERROR(EIO));
    EXPECT_EQ(MessagesWith(c.message).size(), 1u);
  }
}

TEST_F(CaptureDesktopTest, SystemSoundFollowsTheDefaultOutputAndSaysSo) {
  TSoundServer server;
  ASSERT_TRUE(
      server.Start("load-module module-null-sink sink_name=speakers\n"
                   "load-module module-null-sink sink_name=headphones\n"
                   "load-module module-sine sink=headphones frequency=660\n"
                   "set-default-sink speakers\n"));
  TScopedEnvironment pulse("PULSE_SERVER", server.Server());
  ASSERT_EQ(Open("audio=system", {{"wavebufsize", "17640"}}), 0);
  ReadFor(1.0);
  // Headphones plugged in: the desktop makes them the default output.
  ASSERT_TRUE(Pactl({"set-default-sink", "headphones"}, server.Server()));
  const std::vector<TReadPacket> packets = ReadFor(3.0, 0);
  EXPECT_EQ(FReadResult, 0) << "the recording goes on";
  EXPECT_EQ(MessagesWith("The sound is now recorded from \"headphones.monitor\" (before: \"speakers.monitor\")").size(),
            1u);
  std::vector<uint8_t> bytes;
  for (const TReadPacket& packet : packets) bytes.insert(bytes.end(), packet.Data.begin(), packet.Data.end());
  std::vector<double> left = FirstChannelS16(bytes, 2);
  ASSERT_GT(left.size(), 44100u);
  left.erase(left.begin(), left.end() - 44100);
  EXPECT_TRUE(HasTone(left, 660, 44100)) << "what the headphones play";
}

TEST_F(CaptureDesktopTest, ASourceRemovedDuringACaptureIsTold) {
  TSoundServer server;
  ASSERT_TRUE(
      server.Start("load-module module-null-sink sink_name=speakers\n"
                   "set-default-sink speakers\n"));
  // A USB headset's microphone, the default source.
  const std::optional<std::string> headset =
      Pactl({"load-module", "module-null-sink", "sink_name=usb"}, server.Server());
  ASSERT_TRUE(headset);
  ASSERT_TRUE(Pactl({"load-module", "module-sine", "sink=usb", "frequency=660"}, server.Server()));
  ASSERT_TRUE(Pactl({"set-default-source", "usb.monitor"}, server.Server()));
  TScopedEnvironment pulse("PULSE_SERVER", server.Server());
  ASSERT_EQ(Open("audio=mic+system", {{"wavebufsize", "17640"}}), 0);
  ReadFor(1.0);
  ASSERT_TRUE(Pactl({"unload-module", *headset}, server.Server())) << "unplugged";
  const std::vector<TReadPacket> after = ReadFor(3.0);
  // The server moves the stream to the source it now has as its default, or
  // ends it: either is said; an end is the end of the input, not an error.
  const bool moved =
      !MessagesWith("The sound is now recorded from \"speakers.monitor\" (before: \"usb.monitor\")").empty();
  const bool gone = !MessagesWith("The sound source \"usb.monitor\" is gone").empty();
  EXPECT_TRUE(moved || gone);
  if (gone) {
    EXPECT_EQ(FReadResult, AVERROR_EOF);
  }
  if (moved) {
    EXPECT_FALSE(OfStream(after, 0).empty()) << "the sound goes on";
  }
}
