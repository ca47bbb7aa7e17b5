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
