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
