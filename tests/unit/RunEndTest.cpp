// What a run does when its inputs end: decoders that never report the end
// of their drain, bitstream filters that still hold packets, the share of
// frames that failed to decode; and the stream choice for streams whose
// timestamps the muxer makes up.
#include <cinttypes>
#include <fstream>

#include "RunTestSupport.h"

using namespace run_test;

namespace {

class TDrainTask : public TRunTask {
public:
  using TCustomFFmpeg::ProcessInput;
};

// Sum of the packet durations of the first audio stream, in its time base.
int64_t AudioDuration(const std::string& APath) {
  const nlohmann::json probe = Probe(APath, "-select_streams a:0 -show_entries packet=duration");
  int64_t total = 0;
  if (probe.is_null()) return -1;
  for (const auto& p : probe["packets"]) total += static_cast<int64_t>(Number(p["duration"]));
  return total;
}

}  // namespace

// A decoder whose every call fails (here one closed under the run, as a
// decoder in an error state answers) never reports the end of its drain;
// the input still ends.
TEST_F(RunTest, DrainThatNeverEndsIsCutAndTheInputEnds) {
  TLogLines log(llWarning);
  auto task = std::make_unique<TDrainTask>();
  task->BuildOptionTable();
  ASSERT_GE(Open(*task, true, "-f lavfi", "testsrc=size=64x48:rate=10:duration=0.5"), 0) << task->FLastErrMsg;
  ASSERT_GE(Open(*task, false, "-c:v rawvideo", Path("out.nut")), 0) << task->FLastErrMsg;
  ASSERT_TRUE(task->EnsureTranscodeInit()) << task->FLastErrMsg.Get();
  ff::avcodec_close(task->Finput_streams[0]->dec_ctx.get());

  int rounds = 0;
  while (!task->Finput_files[0]->eof_reached && rounds < 100000) {
    task->ProcessInput(0);
    ++rounds;
  }
  EXPECT_TRUE(task->Finput_files[0]->eof_reached) << "still draining after " << rounds << " rounds";
  EXPECT_EQ(log.Count("did not end its drain", llWarning), 1) << log.All();
}

// pcm_rechunk holds samples until it has a whole packet: what it holds when
// the copy ends must reach the file, whether the input ended or a time
// limit ended the copy.
TEST_F(RunTest, BitstreamFiltersOfCopiesGiveUpWhatTheyHold) {
  const std::string wav = Path("tone.wav");
  OpenInput("-f lavfi", "sine=frequency=440:sample_rate=8000:duration=1");
  OpenOutput("-c:a pcm_s16le", wav);
  RunToEnd();
  ExpectCompleted();

  for (const char* limit : {"", "-t 0.5 "}) {
    SCOPED_TRACE(*limit ? limit : "to the end");
    std::vector<int64_t> durations;
    for (const char* bsf : {"", "-bsf:a pcm_rechunk=nb_out_samples=3000:pad=0 "}) {
      NewTask();
      const std::string out = Path(std::string("copy") + (*bsf ? "-bsf" : "") + ".wav");
      OpenInput("", wav);
      OpenOutput(std::string(limit) + bsf + "-c:a copy", out);
      RunToEnd();
      ExpectCompleted();
      durations.push_back(AudioDuration(out));
    }
    EXPECT_GT(durations[0], 0);
    // The chain cuts the packets differently, never the sound.
    EXPECT_EQ(durations[1], durations[0]);
  }
}

// Three of every four pictures of an MJPEG file fail to decode (their frame
// header names a coding the decoder does not know); the output is written
// either way, and the run fails when the failures exceed the allowed share.
TEST_F(RunTest, MaxErrorRateFailsARunThatDecodedTooLittle) {
  const std::string good = Path("good.mjpeg");
  OpenInput("-f lavfi", "testsrc=size=160x120:rate=10:duration=2");
  OpenOutput("-c:v mjpeg -pix_fmt yuvj420p -f mjpeg", good);
  RunToEnd();
  ExpectCompleted();
  const std::string clean = ReadAll(good);

  struct TCase {
    int brokenOfFour;
    const char* option;
    bool fails;
  };
  for (const TCase& c : {TCase{3, "", true}, TCase{3, "-max_error_rate 0.9 ", false}, TCase{1, "", false},
                         TCase{0, "-max_error_rate 0 ", false}}) {
    SCOPED_TRACE(std::to_string(c.brokenOfFour) + " of 4 broken " + c.option);
    std::string data = clean;
    int frame = 0;
    for (size_t at = data.find("\xFF\xD8"); at != std::string::npos; at = data.find("\xFF\xD8", at + 2), ++frame)
      if (frame % 4 < c.brokenOfFour) data[data.find("\xFF\xC0", at) + 1] = '\xCF';
    ASSERT_EQ(frame, 20);
    const std::string bad = Path("bad.mjpeg");
    std::ofstream(bad, std::ios::binary) << data;

    NewTask();
    TLogLines log(llError);
    OpenInput("", bad);
    const std::string out = Path("out.mkv");
    OpenOutput(std::string(c.option) + "-c:v mjpeg", out);
    RunToEnd();
    EXPECT_EQ(FTask->Finished(), !c.fails);
    EXPECT_EQ(FTask->FatalException(), c.fails) << FTask->FatalMessage();
    if (c.fails) {
      EXPECT_EQ(FTask->FatalMessage(), "15 of 20 frames failed to decode, more than -max_error_rate 0.666667 allows");
      EXPECT_TRUE(log.Contains(FTask->FatalMessage(), llError)) << log.All();
    }
    // What decoded is in a finished file.
    EXPECT_EQ(PacketsOf(out, "v:0").size(), static_cast<size_t>(20 - 5 * c.brokenOfFour));
  }
}

// With "-vsync drop" and a negative "-async" the muxer stamps the packets
// itself; the stream choice still knows where each stream stands, so the
// "cur_dts is invalid" note comes only while the encoders fill their delay
// at the start, as in a run with the muxer's timestamps left alone.
TEST_F(RunTest, StreamsStampedByTheMuxerKeepTheirPlaceInTheStreamChoice) {
  int plain = -1;
  for (const char* sync : {"", "-vsync drop ", "-async -1 "}) {
    SCOPED_TRACE(sync);
    NewTask();
    TLogLines log(llDebug);
    OpenInput("-f lavfi", AudioVideoSource(2));
    const std::string out = Path("sync.mkv");
    OpenOutput(std::string(sync) + kRecorderOutput, out);
    RunToEnd();
    ExpectCompleted();
    const int notes = log.Count("cur_dts is invalid", llDebug);
    if (plain < 0) plain = notes;
    EXPECT_LE(notes, plain + 2);
    EXPECT_EQ(PacketsOf(out, "v:0").size(), 30u);
    EXPECT_FALSE(PacketsOf(out, "a:0").empty());
  }
}
