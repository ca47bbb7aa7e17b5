// Frame hooks and previews of a conversion run, with the real libraries:
// what a hook draws reaches the encoded file (read back with the ffmpeg
// tool), detaching, failures, stream-copy refusals, the preview rate and
// the audio preview's failure to open.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "tests/unit/EncoderTestSupport.h"
#include "tests/unit/RunTestSupport.h"

namespace {

using namespace run_test;

// These must match the size=160x120 in the source strings: DecodeRGB cuts its byte stream by them,
// and the pixel checks compute their offsets from kWidth.
constexpr int kWidth = 160;
constexpr int kHeight = 120;
const std::string kBlueSource = "color=c=blue:size=160x120:rate=15:duration=1";

// Every picture of a file as 24-bit RGB, decoded by the ffmpeg tool.
std::vector<std::vector<uint8_t>> DecodeRGB(const std::string& APath) {
  // Raw rgb24 has neither headers nor row padding, so the pictures lie back to back in the output.
  // The tool's messages are thrown away; a decode that fails shows up as too few frames, which the
  // callers check first.
  const std::string command = "ffmpeg -v error -i '" + APath + "' -f rawvideo -pix_fmt rgb24 - 2>/dev/null";
  std::vector<std::vector<uint8_t>> frames;
  const std::string bytes = CommandOutput(command);
  const size_t size = kWidth * kHeight * 3;
  // One picture takes 160 * 120 * 3 = 57600 bytes. The bound drops an incomplete picture at the
  // end, and empty output gives an empty list.
  for (size_t at = 0; at + size <= bytes.size(); at += size)
    frames.emplace_back(bytes.begin() + at, bytes.begin() + at + size);
  return frames;
}

// Expects a point inside the picture: (32, 32) is read at byte (32 * 160 + 32) * 3 = 15456. The
// limits are loose because converting between YUV and RGB does not give back exactly 0 and 255.
bool IsRed(const std::vector<uint8_t>& AFrame, int AX, int AY) {
  const uint8_t* p = &AFrame[(AY * kWidth + AX) * 3];
  return p[0] > 200 && p[1] < 60 && p[2] < 60;
}

bool IsBlue(const std::vector<uint8_t>& AFrame, int AX, int AY) {
  const uint8_t* p = &AFrame[(AY * kWidth + AX) * 3];
  return p[0] < 60 && p[1] < 60 && p[2] > 200;
}

// A red square of 32 x 32 at (16, 16) on a 32-bit bitmap.
void DrawSquare(TBitmap& ABitmap) {
  // Covers 16 to 47 both ways, so (32, 32) lies inside and (120, 90) well outside. Each row is
  // fetched with ScanLine, so nothing is assumed about the row order or the stride.
  for (int y = 16; y < 48; ++y)
    for (int x = 16; x < 48; ++x) {
      uint8_t* p = ABitmap.ScanLine(y) + x * 4;
      // The bytes are B, G, R, A, so 255 in the third one makes red. Four bytes are written per
      // pixel, so a 24-bit bitmap must not be passed here.
      p[0] = 0;
      p[1] = 0;
      p[2] = 255;
      p[3] = 255;
    }
}

class FrameHooksTest : public RunTest {};

TEST_F(FrameHooksTest, VideoHookChangesTheEncodedPictureOnlyWhenItAsksTo) {
  struct TCase {
    const char* Name;
    bool Output;        // the output hook, else the input hook
    bool Update;        // what the handler answers
    bool Throw;         // the handler fails after drawing
    bool ExpectSquare;  // in the encoded pictures
  };
  // The handler draws in every case and only its answer differs. The throwing case has already
  // answered "update" when it fails, so it shows that an exception outweighs the answer.
  const TCase cases[] = {
      {"input, update", false, true, false, true},
      {"input, no update", false, false, false, false},
      {"input, handler throws", false, true, true, false},
      {"output, update", true, true, false, true},
      {"output, no update", true, false, false, false},
  };
  // Lives across all the cases, so the count after the loop also shows that the cases without a
  // throw log no such error.
  TLogLines log(llError);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    NewTask();
    OpenInput("-f lavfi", kBlueSource);
    // The flags make a separate file for each case, for example in10.mkv for "input, update" and
    // in11.mkv for the throwing one, so no case can read back another's pictures.
    const std::string output = Path(std::string(c.Output ? "out" : "in") + std::to_string(c.Update) +
                                    std::to_string(c.Throw) + ".mkv");
    // FFV1 is lossless, so the colours read back are not blurred by compression.
    OpenOutput("-c:v ffv1", output);
    std::vector<int> numbers;
    TFFVideoHookEvent hook = [&](TObjectBase* ASender, TBitmap* ABitmap, int AFrameNumber, int64_t, bool& AUpdate,
                                 bool& AStopHook) {
      EXPECT_EQ(ASender, FTask.get());
      // The handler is entered with AUpdate already true and AStopHook false: one that touches
      // neither has its drawing used and stays attached.
      EXPECT_TRUE(AUpdate);
      EXPECT_FALSE(AStopHook);
      EXPECT_EQ(ABitmap->Width, kWidth);
      EXPECT_EQ(ABitmap->Height, kHeight);
      EXPECT_EQ(ABitmap->BitsPixel, 32);
      // The picture arrives: blue, B G R A in memory.
      EXPECT_GT(ABitmap->ScanLine(100)[120 * 4], 200);
      EXPECT_LT(ABitmap->ScanLine(100)[120 * 4 + 2], 60);
      numbers.push_back(AFrameNumber);
      DrawSquare(*ABitmap);
      // Set after the drawing, so with "no update" the bitmap really has been changed and the
      // encoded picture must still be the untouched one.
      AUpdate = c.Update;
      if (c.Throw) throw std::runtime_error("drawing failed");
    };
    (c.Output ? FTask->OnOutputVideoHook : FTask->OnInputVideoHook) = hook;
    RunToEnd();
    ExpectCompleted();
    // One second at 15 pictures a second. The throwing case must reach 15 as well: a failure
    // discards the drawing but does not detach the hook.
    ASSERT_EQ(numbers.size(), 15u);
    for (size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], static_cast<int>(i) + 1);
    const auto frames = DecodeRGB(output);
    ASSERT_EQ(frames.size(), 15u);
    for (const auto& frame : frames) {
      EXPECT_EQ(IsRed(frame, 32, 32), c.ExpectSquare);
      EXPECT_TRUE(IsBlue(frame, 120, 90));
      // Not being red is not enough here; the original blue must still be there.
      if (!c.ExpectSquare) {
        EXPECT_TRUE(IsBlue(frame, 32, 32));
      }
    }
  }
  // Only one case throws, once for each of its 15 pictures.
  EXPECT_EQ(log.Count("Error occurs VideoHook event: drawing failed", llError), 15);
}

TEST_F(FrameHooksTest, StopHookDetachesTheHookForTheRestOfTheTask) {
  OpenInput("-f lavfi", kBlueSource);
  const std::string output = Path("stop.mkv");
  OpenOutput("-c:v ffv1", output);
  std::vector<int> numbers;
  FTask->OnInputVideoHook = [&](TObjectBase*, TBitmap* ABitmap, int AFrameNumber, int64_t, bool&, bool& AStopHook) {
    numbers.push_back(AFrameNumber);
    DrawSquare(*ABitmap);
    // AUpdate is left at its initial true, so stopping and updating are answered independently in
    // the same call.
    AStopHook = AFrameNumber == 3;
  };
  RunToEnd();
  ExpectCompleted();
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3}));
  // The run empties the handler itself, so it has to be assigned again before it can be called
  // again.
  EXPECT_FALSE(FTask->OnInputVideoHook);
  const auto frames = DecodeRGB(output);
  ASSERT_EQ(frames.size(), 15u);
  // The third picture still takes what the handler drew before it stopped.
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(IsRed(frames[i], 32, 32), i < 3) << "frame " << i;
}

TEST_F(FrameHooksTest, FrameHooksChangeThePlanesAndSeeEveryEncodedFrameWithDuplicates) {
  // 5 pictures a second become 15: every duplicate passes the output hooks.
  OpenInput("-f lavfi", "color=c=blue:size=160x120:rate=5:duration=2");
  const std::string output = Path("frames.mkv");
  OpenOutput("-vsync cfr -r 15 -c:v ffv1", output);
  int inputCalls = 0;
  // Called once per decoded picture, before the rate conversion repeats it. Writing the planes in
  // place is enough: the grey must turn up in every encoded picture, duplicates included. In
  // YUV420P the two chroma planes are 80 x 60, hence the halved sizes.
  FTask->OnInputFrameHook = [&](TObjectBase*, AVFrame* APicture, AVPixelFormat APixFmt, int AFrameNumber, int AWidth,
                                int AHeight, int64_t) {
    EXPECT_EQ(APixFmt, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(AWidth, kWidth);
    EXPECT_EQ(AHeight, kHeight);
    EXPECT_EQ(AFrameNumber, ++inputCalls);
    // Grey: luma in the middle, no colour.
    for (int plane = 0; plane < 3; ++plane)
      for (int y = 0; y < (plane ? AHeight / 2 : AHeight); ++y)
        std::memset(APicture->data[plane] + y * APicture->linesize[plane], 128, plane ? AWidth / 2 : AWidth);
  };
  std::vector<int> numbers;
  std::vector<int64_t> times;
  // Only records; the checks wait until the run is over and the number of encoded pictures is
  // known.
  FTask->OnOutputFrameHook = [&](TObjectBase*, AVFrame*, AVPixelFormat, int AFrameNumber, int, int, int64_t APTS) {
    numbers.push_back(AFrameNumber);
    times.push_back(APTS);
  };
  RunToEnd();
  ExpectCompleted();
  EXPECT_EQ(inputCalls, 10);
  const auto frames = DecodeRGB(output);
  // 5 pictures a second for 2 seconds are 10, and three times the rate makes about 30; the lower
  // bound leaves room for missing repeats at the end. The next check is exact: one output call for
  // each encoded picture.
  ASSERT_GE(frames.size(), 28u);
  ASSERT_EQ(numbers.size(), frames.size());
  // Both lists grow in the same call, so one index serves them. The expected time is cut to whole
  // microseconds, 66666 for the second picture, and the tolerance of 1 allows for rounding to
  // 66667.
  for (size_t i = 0; i < numbers.size(); ++i) {
    EXPECT_EQ(numbers[i], static_cast<int>(i) + 1);
    // One picture every 1/15 s, in microseconds.
    EXPECT_NEAR(times[i], static_cast<int64_t>(i) * 1000000 / 15, 1);
  }
  for (const auto& frame : frames) {
    // The centre pixel. Luma 128 in limited range becomes about 130 in RGB, well within 20, while
    // an unchanged blue would miss on all three channels.
    const uint8_t* p = &frame[(60 * kWidth + 80) * 3];
    EXPECT_NEAR(p[0], 128, 20);
    EXPECT_NEAR(p[1], 128, 20);
    EXPECT_NEAR(p[2], 128, 20);
  }
}

TEST_F(FrameHooksTest, StreamCopyIsRefusedWhenHooksOrPreviewsNeedDecodedFrames) {
  struct TCase {
    const char* Output;
    std::function<void(TCustomFFmpeg&)> Assign;
    const char* Message;
  };
  // The generic lambdas fit any hook signature and are never run; being assigned is what counts.
  // Each case copies one stream and disables the other, so the message can only come from the
  // copied one.
  const TCase cases[] = {
      {"-c:v copy -an", [](TCustomFFmpeg& ATask) { ATask.OnInputVideoHook = [](auto...) {}; },
       "-vcodec/-c:video copy and VideoHook are incompatible (frames are not decoded)"},
      {"-c:v copy -an", [](TCustomFFmpeg& ATask) { ATask.OnOutputVideoHook = [](auto...) {}; },
       "-vcodec/-c:video copy and VideoHook are incompatible (frames are not decoded)"},
      {"-c:v copy -an", [](TCustomFFmpeg& ATask) { ATask.OnOutputFrameHook = [](auto...) {}; },
       "-vcodec/-c:video copy and FrameHook are incompatible (frames are not decoded)"},
      {"-c:v copy -an", [](TCustomFFmpeg& ATask) { ATask.SetPostHooks(phBitmap); },
       "-vcodec/-c:video copy and Preview are incompatible (frames are not decoded)"},
      {"-vn -c:a copy", [](TCustomFFmpeg& ATask) { ATask.OnInputAudioHook = [](auto...) {}; },
       "-acodec/-c:audio copy and AudioHook are incompatible (frames are not decoded)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Message);
    NewTask();
    OpenInput("-f lavfi", AudioVideoSource(1));
    OpenOutput(c.Output, Path("copy.nut"));
    // Assigned after the output is open, so the conflict cannot show while the options are parsed.
    // It has to be found by EnsureTranscodeInit, before any frame is handled.
    c.Assign(*FTask);
    EXPECT_FALSE(FTask->EnsureTranscodeInit());
    EXPECT_EQ(FTask->LastErrMsg(), c.Message);
  }
  // Without them the copy runs.
  NewTask();
  OpenInput("-f lavfi", AudioVideoSource(1));
  OpenOutput("-c:v copy -c:a copy", Path("copy.nut"));
  RunToEnd();
  ExpectCompleted();
}

TEST_F(FrameHooksTest, BitmapPreviewComesAtMostOncePerInterval) {
  // Pictures at 30 a second in real time for 2 seconds.
  const std::string source = "color=c=blue:size=160x120:rate=30:duration=2";
  struct TCase {
    int64_t Interval;  // microseconds; 0: the default
    size_t Least, Most;
  };
  // The default of 100 ms allows about 20 previews in 2 seconds. At 10 ms the interval is shorter
  // than the 33 ms between pictures, so nearly all 60 pass. The lower bounds leave room for a slow
  // machine.
  for (const TCase& c : {TCase{0, 12, 22}, TCase{10000, 45, 61}}) {
    SCOPED_TRACE(c.Interval);
    NewTask();
    // -re reads the source at its own pace. Without it the run would be over long before 2 seconds
    // and hardly any interval would elapse.
    OpenInput("-f lavfi -re", source);
    OpenOutput("-c:v ffv1", Path("preview.mkv"));
    if (c.Interval) FTask->FPreviewInterval = c.Interval;
    EXPECT_EQ(FTask->FPreviewInterval, c.Interval ? c.Interval : 100000);
    std::vector<std::chrono::steady_clock::time_point> at;
    std::vector<int> numbers;
    FTask->OnPreviewBitmap = [&](TObjectBase*, const TBitmap& ABitmap, int AFrameNumber, int64_t) {
      at.push_back(std::chrono::steady_clock::now());
      numbers.push_back(AFrameNumber);
      EXPECT_EQ(ABitmap.Width, kWidth);
      EXPECT_EQ(ABitmap.Height, kHeight);
      EXPECT_GT(ABitmap.ScanLine(60)[80 * 4], 200);  // blue
    };
    FTask->SetPostHooks(phBitmap);
    RunToEnd();
    ExpectCompleted();
    EXPECT_GE(at.size(), c.Least);
    EXPECT_LE(at.size(), c.Most);
    for (size_t i = 1; i < at.size(); ++i) {
      // Previews may skip pictures, so the numbers need not be consecutive, but none may come
      // twice or out of order.
      EXPECT_GT(numbers[i], numbers[i - 1]);
      // Measured where the picture arrives, not where it was let through, so the
      // gap carries the delivery's jitter (slow under sanitizers); pictures let
      // through unthrottled would come every 33 ms.
      if (!c.Interval) {
        // 70 ms leaves 30 ms of the interval for jitter and is still more than two unthrottled
        // pictures apart, about 67 ms.
        EXPECT_GE(at[i] - at[i - 1], std::chrono::milliseconds(70));
      }
    }
  }
}

TEST_F(FrameHooksTest, AudioPreviewThatCannotOpenIsSwitchedOffAndTheRunGoesOn) {
  // A sound server that does not exist.
  TLogLines log(llError);
  const std::string output = Path("audio.mp4");
  {
    // The block keeps the variable set through the whole run, because the preview's sound output
    // is opened while the task runs.
    TScopedEnvironment server("PULSE_SERVER", "unix:/nonexistent/tamblor-no-such-server");
    OpenInput("-f lavfi", AudioVideoSource(1));
    OpenOutput("-c:a aac -c:v libx264rgb -preset ultrafast", output);
    FTask->FPreviewAudio = true;
    RunToEnd();
  }
  ExpectCompleted();
  // Exactly one message: the failed open is not tried again for each audio frame, since the task
  // clears FPreviewAudio, as the next check shows.
  EXPECT_EQ(log.Count("WaveOpen() failed: ", llError), 1) << log.All();
  EXPECT_FALSE(FTask->FPreviewAudio);
  const nlohmann::json probe = Probe(output);
  ASSERT_FALSE(probe.is_null());
  const nlohmann::json* audio = StreamOf(probe, "audio");
  ASSERT_NE(audio, nullptr);
  // The full second of sound is in the file, so losing the preview cost the encoder no audio.
  EXPECT_NEAR(Number((*audio)["duration"]), 1.0, 0.1);
}

TEST_F(FrameHooksTest, InvalidBitsPixelIsRefused) {
  for (int bits : {8, 15, 16, 24, 32}) {
    FTask->SetBitsPixel(bits);
    EXPECT_EQ(FTask->BitsPixel(), bits);
  }
  for (int bits : {0, 1, 12, 48}) {
    // Caught by hand rather than with EXPECT_THROW so that the message can be compared too.
    // ADD_FAILURE reports a value that was accepted, and the loop goes on to the next.
    try {
      FTask->SetBitsPixel(bits);
      ADD_FAILURE() << bits << " accepted";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid BitsPixel " + std::to_string(bits));
    }
  }
  // The option logs and refuses it.
  TLogLines log(llError);
  NewTask();
  OpenInput("-f lavfi", kBlueSource);
  // Through the option, the same refusal arrives as a negative result and a log line, not as an
  // exception.
  EXPECT_LT(Open(*FTask, false, "-VideoHookBitsPixel 12 -c:v ffv1", Path("bits.mkv")), 0);
  EXPECT_TRUE(log.Contains("Invalid BitsPixel 12", llError));
}

// A 24-bit hook bitmap, drawn on through the encoder: the record carries the
// task's index and the answer goes back to the task.
class FrameHooksEncoderTest : public encoder_test::EncoderTest {};

TEST_F(FrameHooksEncoderTest, EncoderDeliversHooksWithTheTaskIndexAndTheEncodersAudioParameters) {
  using namespace encoder_test;
  ASSERT_EQ(FEncoder->AddTask(run_test::AudioVideoSource(1, 15, "160x120"), kLavfi), 0) << FEncoder->LastErrMsg();
  TOutputOptions options;
  options.Options = "-c:a aac -ar 22050 -ac 1 -c:v ffv1";
  // The hooks are requested here, per output, while the handlers are set on the encoder afterwards
  // and before Start.
  options.VideoInputHook = true;
  options.AudioOutputHook = true;
  options.VideoHookBitsPixel = 24;
  ASSERT_EQ(FEncoder->SetOutput(0, Path("enc.mkv"), &options), 0) << FEncoder->LastErrMsg();

  int videoCalls = 0;
  FEncoder->OnVideoInputHook = [&](TObjectBase* ASender, THookInfo* AInfo) {
    EXPECT_EQ(ASender, FEncoder.get());
    EXPECT_EQ(AInfo->TaskIndex, 0);
    EXPECT_EQ(AInfo->Bitmap->BitsPixel, 24);
    EXPECT_EQ(AInfo->FrameNumber, ++videoCalls);
    EXPECT_TRUE(AInfo->Update);
    // Stops at the second picture, which is why exactly 2 calls are expected although the source
    // goes on.
    AInfo->StopHook = AInfo->FrameNumber == 2;
  };
  std::vector<int64_t> audioTimes;
  FEncoder->OnAudioOutputHook = [&](TObjectBase*, int32_t ATaskIndex, int64_t APTS, AVFrame* AFrame, int32_t ASize,
                                    int32_t ASampleRate, int32_t AChannels, int32_t ASampleFormat) {
    EXPECT_EQ(ATaskIndex, 0);
    EXPECT_EQ(ASampleRate, 22050);
    EXPECT_EQ(AChannels, 1);
    EXPECT_EQ(ASampleFormat, AV_SAMPLE_FMT_FLTP);
    // The samples are planar floats, where linesize[0] is the size of one channel's plane; with a
    // single channel that is the whole frame.
    EXPECT_EQ(ASize, AFrame->linesize[0]);
    EXPECT_EQ(AFrame->ch_layout.nb_channels, 1);
    audioTimes.push_back(APTS);
  };
  FEncoder->Start(0);
  // The counters and times are read only after the final event, when no more hooks can change
  // them.
  ASSERT_TRUE(PumpUntil([&] { return FEvents.FinalReported(); }));
  const auto terminations = FEvents.Terminations();
  ASSERT_FALSE(terminations.empty());
  EXPECT_TRUE(terminations[0].Info.Finished) << terminations[0].Info.ExceptionMsg;
  EXPECT_EQ(videoCalls, 2);
  // About 1 s of 1024-sample frames at 22050 Hz, in order, in microseconds.
  ASSERT_GE(audioTimes.size(), 21u);
  EXPECT_TRUE(std::is_sorted(audioTimes.begin(), audioTimes.end()));
  // 1024 samples at 22050 Hz last 46439.9 microseconds. The integer division gives 46439, and the
  // tolerance of 1 accepts a stamp rounded up to 46440.
  EXPECT_NEAR(audioTimes[1] - audioTimes[0], 1024 * 1000000 / 22050, 1);
}

}  // namespace
