// The sound on the capture clock: a track drawn towards the clock through
// the sound server's drift, the mixer of two sources (levels, limiting, a
// source that gives nothing), and two inputs of the device meeting on one
// timeline.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>

#include "CaptureTestSupport.h"
#include "capture/LatencyEstimate.h"
#include "capture/SoundMixer.h"
#include "capture/WaveIn.h"

using namespace capture_test;

namespace {

// The level of AFrequency in mono samples (Goertzel), as an amplitude.
double ToneAmplitude(const std::vector<int16_t>& ASamples, double AFrequency, int ARate, int AChannels = 1,
                     int AChannel = 0) {
  const double w = 2 * std::numbers::pi * AFrequency / ARate;
  double s1 = 0, s2 = 0;
  size_t count = 0;
  for (size_t i = static_cast<size_t>(AChannel); i < ASamples.size(); i += static_cast<size_t>(AChannels)) {
    const double s0 = ASamples[i] + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s0;
    ++count;
  }
  const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
  return 2 * std::sqrt(power) / static_cast<double>(count);
}

std::vector<int16_t> Tone(double AFrequency, double AAmplitude, int ARate, int AChannels, int64_t AFirst, int AFrames) {
  std::vector<int16_t> samples(static_cast<size_t>(AFrames * AChannels));
  for (int f = 0; f < AFrames; ++f)
    for (int c = 0; c < AChannels; ++c)
      samples[static_cast<size_t>(f * AChannels + c)] = static_cast<int16_t>(
          std::lround(AAmplitude * std::sin(2 * std::numbers::pi * AFrequency * double(AFirst + f) / ARate)));
  return samples;
}

const uint8_t* Bytes(const std::vector<int16_t>& ASamples) { return reinterpret_cast<const uint8_t*>(ASamples.data()); }

// AInputs inputs of the device recording 16-bit mono at ARate in buffers of
// AFrames, with the mixer; nothing records (the tests hand the buffers in).
void PrepareWaveInputs(TBareCapture& ACapture, int ARate, int AFrames, size_t AInputs) {
  ACapture->sample_rate = ARate;
  ACapture->channels = 1;
  ACapture->sample_format = 16;
  ACapture->sample_fmt = AV_SAMPLE_FMT_S16;
  ACapture->wave_bufsize = AFrames * 2;
  ACapture->wave = 1;
  ACapture->wave_st_idx = 1;
  fill_wave_format(ACapture.Get());
  ASSERT_TRUE(open_sound_mixer(ACapture.Get(), AInputs));
  for (size_t n = 0; n < AInputs; ++n) {
    TWaveInput& input = ACapture->wave_in[n];
    for (size_t i = 0; i < 4; ++i) {
      input.Buf[i].reset(static_cast<uint8_t*>(ff::av_malloc(static_cast<size_t>(AFrames) * 2)));
      input.Hdr[i] = {input.Buf[i].get(), static_cast<uint32_t>(AFrames * 2), 0};
    }
    input.Handle = std::make_unique<TPulseRecordStream>();
  }
}

}  // namespace

TEST_F(CaptureTest, TrackKeepsToTheCaptureClockThroughTheServersDrift) {
  // The server's clock runs apart from the capture clock; the buffers come
  // back with the arrival jitter of a busy machine. A click is recorded at
  // every whole second of the capture clock; in the sound that comes out
  // it must stay at its second, and the clicks may never be spaced by more
  // than the correction's limit (no jumps).
  const struct { double ppm; } cases[] = {{250}, {-250}, {800}};
  constexpr int rate = 8000;
  constexpr int frames = 2048;
  constexpr int seconds = 600;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ppm);
    TSoundTrack track;
    std::string error;
    ASSERT_TRUE(track.Open(rate, 1, AV_SAMPLE_FMT_S16, error)) << error;
    std::mt19937 random(7);
    std::uniform_real_distribution<double> jitter(-0.002, 0.002);
    const double serverRate = rate * (1 + c.ppm * 1e-6);  // frames per capture-clock second
    std::vector<int16_t> buffer(frames);
    std::vector<int16_t> out;
    int64_t recorded = 0;
    int nextClick = 1;
    while (recorded / serverRate < seconds) {
      for (int f = 0; f < frames; ++f) {
        const double time = double(recorded + f) / serverRate;
        buffer[static_cast<size_t>(f)] = 0;
        if (time >= nextClick) {
          buffer[static_cast<size_t>(f)] = 20000;
          ++nextClick;
        }
      }
      recorded += frames;
      // Where the buffer's first sample was recorded, as the reader reckons
      // it from the arrival of its last one.
      const double arrival = double(recorded) / serverRate + jitter(random);
      ASSERT_TRUE(track.Push(Bytes(buffer), frames, (arrival - frames / serverRate) * rate, error)) << error;
      out.insert(out.end(), track.Data(), track.Data() + (track.End() - track.Head()));
      track.Consume(track.End() - track.Head());
    }
    std::vector<int64_t> clicks;
    for (int second = 1; second < seconds; ++second) {
      const int64_t from = second * int64_t{rate} - rate / 4;
      const auto peak = std::max_element(out.begin() + from, out.begin() + from + rate / 2);
      ASSERT_GT(*peak, 10000) << "the click of second " << second;
      clicks.push_back(peak - out.begin());
    }
    for (size_t i = 0; i < clicks.size(); ++i) {
      const double offsetMs = (double(clicks[i]) - double(i + 1) * rate) * 1000.0 / rate;
      ASSERT_LT(std::fabs(offsetMs), 10) << "second " << i + 1;
      if (i > 0) {
        const double spacing = double(clicks[i] - clicks[i - 1]);
        ASSERT_NEAR(spacing, rate, rate * TSoundTrack::MaxCorrectionPpm * 1e-6 + 1) << "second " << i + 1;
      }
    }
    // After ten minutes the sound is still where it was at the start.
    const double startMs = (double(clicks[4]) - 5.0 * rate) * 1000 / rate;
    const double endMs = (double(clicks.back()) - double(clicks.size()) * rate) * 1000 / rate;
    EXPECT_LT(std::fabs(endMs - startMs), 5);
  }
}

TEST(LatencyEstimate, TakesTheServersSteadyWordNotItsJumps) {
  // A monitor: the server says the sound was played 8 ms after it arrived;
  // one reading in four jumps by 100 ms, and the first ones, while the
  // output settles, are 300 ms off.
  TLatencyEstimate estimate;
  EXPECT_EQ(estimate.Add(2000, 0, false), 0) << "no word from the server: arrivals alone";
  int64_t got = 0;
  for (size_t i = 0; i < TLatencyEstimate::MinReadings; ++i) {
    got = estimate.Add(2000, 2000 + 300000, true);
    if (i + 1 < TLatencyEstimate::MinReadings) {
      EXPECT_EQ(got, 0) << "one reading is no word yet";
    }
  }
  EXPECT_EQ(got, TLatencyEstimate::TrustUs) << "a reading far from the arrival is not trusted beyond the limit";
  for (int i = 0; i < 20; ++i) {
    const int64_t after = 1000 * (i % 7);
    got = estimate.Add(after, after - 8000 + (i % 4 == 3 ? 100000 : 0), true);
    if (i >= 6) {
      EXPECT_EQ(got, -8000) << "buffer " << i;
    }
  }
  // The server's word changes (another output): followed within a few
  // buffers.
  for (int i = 0; i < 5; ++i) got = estimate.Add(0, 20000, true);
  EXPECT_EQ(got, 20000);
}

TEST_F(CaptureTest, TrackCutsSoundBeforeTheStartAndAfterABreak) {
  constexpr int rate = 8000;
  TSoundTrack track;
  std::string error;
  ASSERT_TRUE(track.Open(rate, 1, AV_SAMPLE_FMT_S16, error)) << error;
  std::vector<int16_t> ramp(800);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<int16_t>(i);
  // Recorded from 0.025 s before the start: 200 samples are cut. The first
  // buffers are held until the track has settled where they go, the middle
  // one's word counting (the last came late).
  for (double at : {-200.0, 600.0, 1400.0 + 400}) ASSERT_TRUE(track.Push(Bytes(ramp), 800, at, error));
  EXPECT_EQ(track.Head(), 0);
  EXPECT_NEAR(track.Data()[0], 200, 1);
  EXPECT_NEAR(track.Data()[800], 200, 1) << "the second buffer follows the first";
  // The resampler holds a few samples back: the next buffer's first sample
  // goes after them.
  const int64_t held = 2200 - track.End();
  EXPECT_GE(held, 0);
  EXPECT_LT(held, 64);
  // After a pause the next buffer belongs 300 samples before where the
  // sound would go on (recorded during the pause): those are cut at once.
  track.Break();
  int64_t end = track.End();
  ASSERT_TRUE(track.Push(Bytes(ramp), 800, 2200 - 300, error));
  EXPECT_EQ(track.End() - end, 500) << "overlap cut, not squeezed in";
  // A hole of two seconds (the source stalled) is filled with silence.
  end = track.End();
  ASSERT_TRUE(track.Push(Bytes(ramp), 800, 2700 + 16000, error));
  EXPECT_EQ(track.End() - end, 16000 + 800);
  EXPECT_EQ(track.Data()[end - track.Head() + 4000], 0);
}

TEST_F(CaptureTest, TrackPausedWhileSettlingPlacesWhatItHeldFirst) {
  // One buffer held, then a pause: the held buffer goes where it was
  // recorded, and the first buffer after the pause is placed as after any
  // break (its overlap with what is out cut at once), not drawn there.
  constexpr int rate = 8000;
  TSoundTrack track;
  std::string error;
  ASSERT_TRUE(track.Open(rate, 1, AV_SAMPLE_FMT_S16, error)) << error;
  std::vector<int16_t> ramp(800);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<int16_t>(i);
  ASSERT_TRUE(track.Push(Bytes(ramp), 800, 400, error));
  EXPECT_FALSE(track.Started()) << "held while settling";
  track.Break();
  ASSERT_TRUE(track.Push(Bytes(ramp), 800, 1200 - 300, error));
  ASSERT_TRUE(track.Started());
  EXPECT_EQ(track.Head(), 400);
  EXPECT_NEAR(track.End(), 1200 + 500, 64) << "the overlap cut, less what the resampler holds";
}

TEST_F(CaptureTest, TrackSettlesOnFewerLongBuffers) {
  // Buffers of 0.37 s (the default buffer's length in 16-bit stereo at
  // 44100 Hz): the start is placed after two, not three; buffers of 0.6 s
  // and of 8 s (a default buffer of 8-bit mono at 8000 Hz): at once; short
  // buffers after three.
  constexpr int rate = 8000;
  const struct {
    int frames;
    size_t settledAfter;
  } cases[] = {{2976, 2}, {4800, 1}, {64000, 1}, {800, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frames);
    TSoundTrack track;
    std::string error;
    ASSERT_TRUE(track.Open(rate, 1, AV_SAMPLE_FMT_S16, error)) << error;
    const std::vector<int16_t> silence(static_cast<size_t>(c.frames));
    for (size_t n = 1; n <= c.settledAfter; ++n) {
      ASSERT_TRUE(track.Push(Bytes(silence), c.frames, double(n - 1) * c.frames, error));
      EXPECT_EQ(track.Started(), n == c.settledAfter) << "buffer " << n;
    }
    EXPECT_EQ(TSoundTrack::MaxHeldFrames(rate, c.frames), int64_t{c.frames} * int64_t(c.settledAfter));
  }
}

TEST_F(CaptureTest, MixedSourcesKeepTheirLevelsAndNeverClip) {
  constexpr int rate = 44100, channels = 2, frames = 4410;
  const struct {
    double quiet, loud;
    bool limited;
  } cases[] = {{8000, 12000, false}, {25000, 25000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loud);
    TSoundMixer mixer(rate, channels, AV_SAMPLE_FMT_S16, rate);
    mixer.SetCount(2);
    std::string error;
    for (size_t i = 0; i < 2; ++i) ASSERT_TRUE(mixer.Track(i).Open(rate, channels, AV_SAMPLE_FMT_S16, error));
    std::vector<int16_t> out;
    std::vector<uint8_t> mixed;
    int64_t position = 0;
    for (int64_t at = 0; at < rate * 3; at += frames) {
      const std::vector<int16_t> a = Tone(440, c.quiet, rate, channels, at, frames);
      const std::vector<int16_t> b = Tone(1000, c.loud, rate, channels, at, frames);
      ASSERT_TRUE(mixer.Track(0).Push(Bytes(a), frames, double(at), error));
      ASSERT_TRUE(mixer.Track(1).Push(Bytes(b), frames, double(at), error));
      while (mixer.Take(mixed, position)) {
        const size_t old = out.size();
        out.resize(old + mixed.size() / 2);
        std::memcpy(out.data() + old, mixed.data(), mixed.size());
      }
    }
    ASSERT_GT(out.size(), size_t{rate * channels * 2});
    // Skip the limiter's first grip.
    const std::vector<int16_t> steady(out.begin() + rate * channels / 2, out.end());
    const double tone440 = ToneAmplitude(steady, 440, rate, channels);
    const double tone1000 = ToneAmplitude(steady, 1000, rate, channels);
    const double db = 20 * std::log10((tone440 / c.quiet) / (tone1000 / c.loud));
    EXPECT_LT(std::fabs(db), 1) << "each keeps its level against the other";
    // Full scale twice in a row (in a channel) is a clipped top.
    int flat = 0;
    for (size_t i = channels; i < steady.size(); ++i)
      flat += std::abs(steady[i]) >= INT16_MAX && std::abs(steady[i - channels]) >= INT16_MAX;
    EXPECT_EQ(flat, 0);
    if (c.limited) {
      EXPECT_LT(tone440, c.quiet) << "turned down only where the sum would clip";
    } else {
      EXPECT_NEAR(tone440, c.quiet, c.quiet * 0.02);
      EXPECT_NEAR(tone1000, c.loud, c.loud * 0.02);
    }
  }
}

TEST_F(CaptureTest, ASourceThatGivesNothingHoldsTheMixBackOnlyForItsLag) {
  constexpr int rate = 8000, frames = 800, lag = 4000;
  TSoundMixer mixer(rate, 1, AV_SAMPLE_FMT_S16, lag);
  mixer.SetCount(2);
  std::string error;
  for (size_t i = 0; i < 2; ++i) ASSERT_TRUE(mixer.Track(i).Open(rate, 1, AV_SAMPLE_FMT_S16, error));
  std::vector<uint8_t> mixed;
  int64_t position = 0, reached = 0;
  for (int64_t at = 0; at < rate * 3; at += frames) {
    const std::vector<int16_t> a = Tone(440, 1000, rate, 1, at, frames);
    ASSERT_TRUE(mixer.Track(0).Push(Bytes(a), frames, double(at), error));
    while (mixer.Take(mixed, position)) reached = position + static_cast<int64_t>(mixed.size() / 2);
  }
  EXPECT_GT(reached, 0) << "the first source's sound is not held back for good";
  // Less the limiter's look-ahead, which holds a mix's last frames back.
  EXPECT_GE(reached, mixer.Track(0).End() - lag - TSoundMixer::LookAheadFrames);
  EXPECT_LE(reached, mixer.Track(0).End() - lag + frames);
}

TEST_F(CaptureTest, TwoInputsMeetOnTheCaptureClock) {
  // Each input records a click at the capture clock's 1.5 s, in buffers
  // that come back at moments of their own; in the mixed stream the two
  // clicks are one.
  TBareCapture capture;
  constexpr int rate = 8000, frames = 800;
  PrepareWaveInputs(capture, rate, frames, 2);
  capture->Started = 1;
  capture->time_start = 1000000;
  const int64_t click = 2500000;
  const struct {
    size_t input;
    int64_t phase;
    int16_t value;
  } inputs[] = {{0, 0, 9000}, {1, 37000, 5000}};
  for (int64_t step = 0; step < 30; ++step) {
    for (const auto& in : inputs) {
      const int64_t endClock = 1000000 + in.phase + (step + 1) * 100000;
      int16_t* samples = reinterpret_cast<int16_t*>(
          capture->wave_in[in.input].Hdr[static_cast<size_t>(capture->wave_in[in.input].BufIdx)].Data);
      for (int f = 0; f < frames; ++f) {
        const int64_t at = endClock - (frames - f) * 1000000 / rate;
        samples[f] = at == click ? in.value : 0;
      }
      capture->wave_in[in.input].Hdr[static_cast<size_t>(capture->wave_in[in.input].BufIdx)].BytesRecorded = frames * 2;
      ASSERT_TRUE(wave_callback(capture.Get(), WIM_DATA, endClock, in.input));
    }
  }
  std::vector<std::pair<int64_t, int16_t>> samples;
  std::lock_guard<std::mutex> guard(capture->mutex);
  for (const TPacketPtr& packet : capture->pktl) {
    const int64_t first = packet->pts * rate / 1000000;
    for (int i = 0; i < packet->size / 2; ++i)
      samples.push_back({first + i, reinterpret_cast<int16_t*>(packet->data)[i]});
  }
  const auto loudest = std::max_element(samples.begin(), samples.end(),
                                        [](const auto& A, const auto& B) { return A.second < B.second; });
  ASSERT_NE(loudest, samples.end());
  EXPECT_NEAR(loudest->second, 14000, 1000) << "both clicks on the same sample (apart: 9000 at most)";
  EXPECT_NEAR(double(loudest->first), 1.5 * rate, 1);
}
