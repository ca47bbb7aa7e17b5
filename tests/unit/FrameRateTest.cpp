// The frame-rate logic on the way to the encoder: a constant output rate
// repeats pictures of a slower input, and a gap too long to fill is not
// filled but does not stop the pictures after it.
#include <algorithm>

#include "RunTestSupport.h"

using namespace run_test;

TEST_F(RunTest, SlowerInputIsRepeatedToTheOutputRate) {
  TLogLines log(llVerbose);
  OpenInput("-f lavfi", "testsrc=size=64x48:rate=5:duration=2");
  const std::string out = Path("dup.mp4");
  OpenOutput("-c:v libx264rgb -preset ultrafast -r 15", out);
  RunToEnd();
  ExpectCompleted();
  EXPECT_EQ(PacketsOf(out, "v:0").size(), 30u);
  EXPECT_TRUE(log.Contains("*** 2 dup!", llVerbose));
  // The closing report line counts them.
  EXPECT_TRUE(log.Contains(" dup=20 drop=0", llInfo)) << log.All();
}

// A gap too long to fill is not filled, but the output clock moves on to
// the picture after it: every later picture is still encoded, at its own
// time. Both constant-rate methods: the forced one and the one the
// automatic choice makes for MP4 from a single-stream input.
TEST_F(RunTest, GapTooLongToFillIsSkippedAndLaterFramesKept) {
  for (const char* sync : {"-vsync cfr", ""}) {
    SCOPED_TRACE(*sync ? sync : "automatic");
    NewTask();
    TLogLines log(llInfo);
    // 25 s without a picture at 15 fps: 375 frames, more than the 300 that
    // are ever filled in.
    OpenInput("-f lavfi", "testsrc=size=64x48:rate=15:duration=30");
    const std::string out = Path(std::string("gap") + (*sync ? "-cfr" : "-auto") + ".mp4");
    OpenOutput(std::string("-c:v libx264rgb -preset ultrafast -vf select='lt(t,1)+gte(t,26)' ") + sync, out);
    RunToEnd();
    ExpectCompleted();
    EXPECT_TRUE(log.Contains("375 frame duplication too large, skipping", llError)) << log.All();
    // 15 pictures before the gap, 60 after it.
    const std::vector<TPacketInfo> packets = PacketsOf(out, "v:0");
    ASSERT_EQ(packets.size(), 75u);
    std::vector<double> times;
    for (const TPacketInfo& p : packets) times.push_back(p.PtsTime);
    std::sort(times.begin(), times.end());
    EXPECT_NEAR(times[14], 14 / 15.0, 0.01);
    EXPECT_NEAR(times[15], 26.0, 0.01);
    EXPECT_NEAR(times[74], 26.0 + 59 / 15.0, 0.01);
    // Nothing was repeated and no picture lost: the report counts neither.
    EXPECT_FALSE(log.Contains(" dup=")) << log.All();
  }
}

TEST_F(RunTest, StopCutsADuplicationBurst) {
  // 15 s without a picture at 15 fps: about 220 repeats, fewer than the
  // 300 that are filled in. The stop comes as the burst begins, from the
  // worker's own log line that announces it.
  TLogLines log(llVerbose);
  log.OnLine = [this](const std::string& ALine) {
    if (ALine.find("*** 2") != std::string::npos && ALine.find(" dup!") != std::string::npos) FTask->Stop(false);
  };
  OpenInput("-f lavfi", "testsrc=size=64x48:rate=15:duration=20");
  const std::string out = Path("burst.mp4");
  OpenOutput("-c:v libx264rgb -preset ultrafast -vf select='lt(t,0.2)+gte(t,15)' -vsync cfr", out);
  RunToEnd();
  EXPECT_FALSE(FTask->Finished());
  EXPECT_FALSE(FTask->FatalException()) << FTask->FatalMessage();
  EXPECT_TRUE(log.Contains("break in do_video_out()", llInfo));
  const size_t frames = PacketsOf(out, "v:0").size();
  EXPECT_GE(frames, 14u);
  EXPECT_LT(frames, 60u) << "the burst was not cut";
}
