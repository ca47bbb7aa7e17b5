// What a run writes: files that ffprobe reads with the streams, durations,
// key frames and metadata the argument strings ask for.
#include "RunTestSupport.h"

using namespace run_test;

TEST_F(RunTest, RecorderStringMakesPlayableMp4) {
  OpenInput("-f lavfi", AudioVideoSource(10));
  const std::string out = Path("rec.mp4");
  OpenOutput(kRecorderOutput, out);
  RunToEnd();
  ExpectCompleted();

  const nlohmann::json probe = Probe(out);
  ASSERT_FALSE(probe.is_null()) << "ffprobe cannot read " << out;
  EXPECT_EQ(probe["format"]["tags"].value("title", ""), kRecorderTitle);
  const nlohmann::json* video = StreamOf(probe, "video");
  const nlohmann::json* audio = StreamOf(probe, "audio");
  ASSERT_TRUE(video && audio);
  EXPECT_EQ((*video)["codec_name"], "h264");
  EXPECT_EQ((*audio)["codec_name"], "aac");
  EXPECT_EQ(Number((*audio)["sample_rate"]), 44100);
  EXPECT_EQ((*audio)["channels"], 2);
  EXPECT_NEAR(Number((*video)["duration"]), 10.0, 1.0 / 15);
  EXPECT_NEAR(Number((*audio)["duration"]), 10.0, 1.0 / 15);

  const std::vector<TPacketInfo> packets = PacketsOf(out, "v:0");
  ASSERT_EQ(packets.size(), 150u);
  int sinceKey = 0;
  for (const TPacketInfo& p : packets) {
    sinceKey = p.Key ? 0 : sinceKey + 1;
    EXPECT_LT(sinceKey, 15);
  }
}
