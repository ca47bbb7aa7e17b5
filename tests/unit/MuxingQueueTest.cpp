// The muxing queue: packets that come before a file's header can be
// written wait, in order, up to the queue's limit; and the repair of
// decoding times that go backwards.
#include "RunTestSupport.h"

using namespace run_test;

class MuxingQueueTest : public RunTest {
protected:
  // A file whose first 10 seconds hold only sound, then 2 s of sound and
  // picture: its video starts late, as a capture's can.
  void WriteLateVideo(const std::string& APath) {
    OpenInput("-f lavfi",
              "sine=frequency=440:sample_rate=44100:duration=12,aformat=sample_fmts=s16:channel_layouts=stereo");
    OpenInput("-f lavfi -itsoffset 10", "testsrc=size=64x48:rate=15:duration=2");
    OpenOutput("-c copy", APath);
    RunToEnd();
    ExpectCompleted();
    const std::vector<TPacketInfo> video = PacketsOf(APath, "v:0");
    ASSERT_FALSE(video.empty());
    ASSERT_NEAR(video.front().DtsTime, 10.0, 0.1);
    NewTask();
  }
};

TEST_F(MuxingQueueTest, EarlyAudioWaitsForTheHeaderInOrder) {
  const std::string late = Path("late.nut");
  WriteLateVideo(late);
  OpenInput("", late);
  const std::string out = Path("late.mp4");
  OpenOutput(kRecorderOutput, out);
  RunToEnd();
  ExpectCompleted();

  // Every queued audio packet was written after the header, in order.
  const std::vector<TPacketInfo> audio = PacketsOf(out, "a:0");
  ASSERT_GT(audio.size(), 500u);
  EXPECT_NEAR(audio.front().PtsTime, 0.0, 0.024);  // the encoder's priming comes first
  for (size_t i = 1; i < audio.size(); ++i)
    ASSERT_NEAR(audio[i].DtsTime - audio[i - 1].DtsTime, 1024.0 / 44100, 0.001) << "audio packet " << i;
  EXPECT_NEAR(audio.back().PtsTime, 12.0, 0.05);
  // The recorder's string keeps pictures at their own times (-vsync vfr):
  // the first one starts at 10 s rather than being repeated before it.
  const std::vector<TPacketInfo> video = PacketsOf(out, "v:0");
  ASSERT_EQ(video.size(), 30u);
  EXPECT_NEAR(video.front().PtsTime, 10.0, 0.1);
}

TEST_F(MuxingQueueTest, DefaultQueueLimitEndsALongWait) {
  const std::string late = Path("late.nut");
  WriteLateVideo(late);
  OpenInput("", late);
  const std::string out = Path("overflow.mp4");
  OpenOutput("-c:a aac -b:a 192k -c:v libx264rgb -preset ultrafast -g 15", out);
  RunToEnd();
  EXPECT_TRUE(FTask->FatalException());
  EXPECT_EQ(FTask->FatalMessage(), "Too many packets buffered for output stream 0:1.");
  EXPECT_FALSE(FTask->Finished());
  EXPECT_EQ(FReports->Terminations(), 1);
  // Nothing reached the file: no empty file is left behind.
  EXPECT_FALSE(Exists(out));
}

// Packets written straight into a stream-copy output whose header is out.
class TimestampRepairTest : public RunTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TimestampRepairTest, DecodingTimeGoingBackIsRaised) {
  const bool exitOnError = GetParam();
  TLogLines log(llDebug);
  OpenInput("-f lavfi", "testsrc=size=64x48:rate=15:duration=1");
  OpenOutput(std::string("-c copy -f nut") + (exitOnError ? " -xerror" : ""), Path("repair.nut"));
  ASSERT_TRUE(FTask->EnsureTranscodeInit()) << FTask->LastErrMsg();
  TOutputFile& of = *FTask->Foutput_files[0];
  TOutputStream& ost = *FTask->Foutput_streams[0];
  ASSERT_EQ(of.header_written, 1);
  TPacketPtr pkt(ff::av_packet_alloc());
  auto write = [&](int64_t ATs) {
    ASSERT_EQ(ff::av_new_packet(pkt.get(), 64), 0);
    pkt->pts = pkt->dts = ATs;
    pkt->flags = AV_PKT_FLAG_KEY;
    FTask->WritePacket(of, pkt.get(), ost, false);
  };
  write(10);
  write(11);
  write(12);
  if (exitOnError) {
    try {
      write(9);
      FAIL() << "no exception";
    } catch (const FFmpegException& e) {
      EXPECT_STREQ(e.what(), "Non-monotonous DTS in output stream 0:0; previous: 12, current: 9");
    }
    return;
  }
  write(9);
  EXPECT_TRUE(log.Contains("Non-monotonous DTS in output stream 0:0; previous: 12, current: 9; ", llWarning))
      << log.All();
  EXPECT_TRUE(log.Contains("changing to 13. This may result in incorrect timestamps in the output file.", llWarning));
  EXPECT_EQ(ost.last_mux_dts, 13);
}

INSTANTIATE_TEST_SUITE_P(ExitOnError, TimestampRepairTest, ::testing::Bool());
