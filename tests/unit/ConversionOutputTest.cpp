// What a run writes: files that ffprobe reads with the streams, durations,
// key frames and metadata the argument strings ask for.
#include <algorithm>
#include <cmath>
#include <fstream>

#include "RunTestSupport.h"

using namespace run_test;

namespace {

constexpr double kFrame = 1.0 / 15;

void ExpectKeyFramesEvery15(const std::string& APath) {
  int sinceKey = 0;
  for (const TPacketInfo& p : PacketsOf(APath, "v:0")) {
    sinceKey = p.Key ? 0 : sinceKey + 1;
    ASSERT_LT(sinceKey, 15);
  }
}

}  // namespace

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
  EXPECT_EQ((*video)["pix_fmt"], "gbrp");  // RGB H.264: libx264rgb, not libx264
  EXPECT_EQ((*video)["width"], 320);
  EXPECT_EQ((*audio)["codec_name"], "aac");
  EXPECT_EQ(Number((*audio)["sample_rate"]), 44100);
  EXPECT_EQ((*audio)["channels"], 2);
  EXPECT_NEAR(Number((*video)["duration"]), 10.0, kFrame);
  EXPECT_NEAR(Number((*audio)["duration"]), 10.0, kFrame);
  EXPECT_EQ(PacketsOf(out, "v:0").size(), 150u);
  ExpectKeyFramesEvery15(out);
}

// Containers and time limits, each on a fresh lavfi source.
struct TOutputCase {
  const char* Name;
  std::string InputArgs;  // after "-f lavfi"
  double SourceSeconds;
  std::string OutputArgs;  // after the recorder's output string
  const char* FileName;
  double Seconds;  // expected duration of both streams
};

void PrintTo(const TOutputCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class OutputCaseTest : public RunTest, public ::testing::WithParamInterface<TOutputCase> {};

TEST_P(OutputCaseTest, WritesTheAskedDuration) {
  const TOutputCase& c = GetParam();
  OpenInput("-f lavfi " + c.InputArgs, AudioVideoSource(c.SourceSeconds));
  const std::string out = Path(c.FileName);
  OpenOutput(std::string(kRecorderOutput) + c.OutputArgs, out);
  RunToEnd();
  ExpectCompleted();

  const nlohmann::json probe = Probe(out);
  ASSERT_FALSE(probe.is_null()) << "ffprobe cannot read " << out;
  EXPECT_EQ(probe["format"]["tags"].value("title", probe["format"]["tags"].value("TITLE", "")), kRecorderTitle);
  const nlohmann::json* video = StreamOf(probe, "video");
  const nlohmann::json* audio = StreamOf(probe, "audio");
  ASSERT_TRUE(video && audio);
  EXPECT_EQ((*video)["codec_name"], "h264");
  EXPECT_EQ((*video)["pix_fmt"], "gbrp");
  EXPECT_EQ((*audio)["codec_name"], "aac");
  EXPECT_EQ(Number((*audio)["sample_rate"]), 44100);
  EXPECT_EQ((*audio)["channels"], 2);
  // Matroska keeps durations in its format record only.
  const double videoSeconds =
      video->contains("duration") ? Number((*video)["duration"]) : Number(probe["format"]["duration"]);
  EXPECT_NEAR(videoSeconds, c.Seconds, kFrame);
  const std::vector<TPacketInfo> packets = PacketsOf(out, "v:0");
  EXPECT_NEAR(static_cast<double>(packets.size()), c.Seconds * 15, 1);
  ExpectKeyFramesEvery15(out);
  // The audio ends with the video.
  const std::vector<TPacketInfo> audioPackets = PacketsOf(out, "a:0");
  ASSERT_FALSE(audioPackets.empty());
  EXPECT_NEAR(audioPackets.back().PtsTime - audioPackets.front().PtsTime, c.Seconds, 2 * kFrame);
}

INSTANTIATE_TEST_SUITE_P(Conversions, OutputCaseTest,
                         ::testing::Values(TOutputCase{"Matroska", "", 10, "", "rec.mkv", 10},
                                           TOutputCase{"InputStartAndLength", "-ss 2 -t 5", 10, "", "sst.mp4", 5},
                                           TOutputCase{"InputStartAndEnd", "-ss 1 -to 7", 10, "", "ssto.mp4", 6},
                                           TOutputCase{"OutputStartAndEnd", "", 10, " -ss 1 -to 4", "outssto.mp4", 3},
                                           TOutputCase{"OutputLength", "", 10, " -t 2.5", "outt.mkv", 2.5}),
                         [](const ::testing::TestParamInfo<TOutputCase>& AInfo) {
                           return std::string(AInfo.param.Name);
                         });

TEST_F(RunTest, StreamLoopPlaysThreePassesWithContinuousTimestamps) {
  // A file the engine wrote: the lavfi sources cannot seek back.
  OpenInput("-f lavfi", AudioVideoSource(2));
  const std::string pass = Path("pass.mkv");
  OpenOutput("-c:v libx264rgb -preset ultrafast -g 15 -c:a aac", pass);
  RunToEnd();
  ExpectCompleted();

  NewTask();
  OpenInput("-stream_loop 2", pass);
  const std::string out = Path("loop.mp4");
  // At a constant rate, so that a gap between passes would show as frames.
  OpenOutput(std::string(kRecorderOutput) + " -vsync cfr", out);
  RunToEnd();
  ExpectCompleted();

  // Each pass lasts as long as the file (its audio decides), and the next
  // one continues from there: constant-rate video without a gap or a step
  // back; the audio of a pass starts within one audio frame after the end
  // of the previous one (the encoder's priming shifts it, as with the ffmpeg
  // command line).
  const double passSeconds = Number(Probe(pass)["format"]["duration"]);
  const std::vector<TPacketInfo> video = PacketsOf(out, "v:0");
  EXPECT_NEAR(static_cast<double>(video.size()), 3 * passSeconds * 15, 1.0);
  std::vector<double> pts;
  for (const TPacketInfo& p : video) pts.push_back(p.PtsTime);
  std::sort(pts.begin(), pts.end());
  for (size_t i = 0; i < pts.size(); ++i) EXPECT_NEAR(pts[i], i * kFrame, 0.002) << "frame " << i;
  const std::vector<TPacketInfo> audio = PacketsOf(out, "a:0");
  ASSERT_FALSE(audio.empty());
  const double audioFrame = 1024.0 / 44100;
  for (size_t i = 1; i < audio.size(); ++i) {
    const double step = audio[i].PtsTime - audio[i - 1].PtsTime;
    EXPECT_GT(step, 0.99 * audioFrame) << "audio packet " << i;
    EXPECT_LT(step, 2.01 * audioFrame) << "audio packet " << i;
  }
  EXPECT_NEAR(audio.back().PtsTime, 3 * passSeconds, 4 * audioFrame);
  ExpectKeyFramesEvery15(out);
  EXPECT_EQ(Probe(out)["format"]["tags"].value("title", ""), kRecorderTitle);
}

TEST_F(RunTest, AudioCopyKeepsTheEncodedStream) {
  OpenInput("-f lavfi", AudioVideoSource(4));
  const std::string first = Path("first.mp4");
  OpenOutput(kRecorderOutput, first);
  RunToEnd();
  ExpectCompleted();
  const std::vector<TPacketInfo> original = PacketsOf(first, "a:0");

  NewTask();
  OpenInput("", first);
  const std::string copy = Path("copy.mp4");
  // The recorder's string with the audio copied: the later codec entry wins.
  OpenOutput(std::string(kRecorderOutput) + " -c:a copy", copy);
  RunToEnd();
  ExpectCompleted();

  const nlohmann::json probe = Probe(copy);
  ASSERT_FALSE(probe.is_null());
  EXPECT_EQ(probe["format"]["tags"].value("title", ""), kRecorderTitle);
  const nlohmann::json* audio = StreamOf(probe, "audio");
  ASSERT_TRUE(audio);
  EXPECT_EQ((*audio)["codec_name"], "aac");
  EXPECT_NEAR(Number((*audio)["duration"]), 4.0, kFrame);
  const std::vector<TPacketInfo> copied = PacketsOf(copy, "a:0");
  EXPECT_EQ(copied.size(), original.size());
  ExpectKeyFramesEvery15(copy);
}

// A complex graph over two inputs, given inline or read from a script file.
class FilterComplexTest : public RunTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FilterComplexTest, JoinsTwoInputs) {
  const bool fromScript = GetParam();
  std::string graph = "-filter_complex [0:v][1:v]hstack[v]";
  if (fromScript) {
    const std::string script = Path("graph.txt");
    std::ofstream(script) << "[0:v]\n[1:v] hstack [v]\n";
    graph = "-filter_complex_script " + script;
  }
  OpenInput("-f lavfi", "testsrc=size=320x240:rate=15:duration=3");
  OpenInput("-f lavfi", AudioVideoSource(3));
  const std::string out = Path("hstack.mp4");
  OpenOutput(graph + " -map [v] -map 1:a " + kRecorderOutput, out);
  RunToEnd();
  ExpectCompleted();

  const nlohmann::json probe = Probe(out);
  ASSERT_FALSE(probe.is_null());
  EXPECT_EQ(probe["format"]["tags"].value("title", ""), kRecorderTitle);
  const nlohmann::json* video = StreamOf(probe, "video");
  const nlohmann::json* audio = StreamOf(probe, "audio");
  ASSERT_TRUE(video && audio);
  EXPECT_EQ((*video)["codec_name"], "h264");
  EXPECT_EQ((*video)["width"], 640);
  EXPECT_EQ((*video)["height"], 240);
  EXPECT_EQ((*audio)["codec_name"], "aac");
  EXPECT_EQ(Number((*audio)["sample_rate"]), 44100);
  EXPECT_EQ((*audio)["channels"], 2);
  EXPECT_NEAR(Number((*video)["duration"]), 3.0, kFrame);
  EXPECT_NEAR(Number((*audio)["duration"]), 3.0, kFrame);
  ExpectKeyFramesEvery15(out);
}

INSTANTIATE_TEST_SUITE_P(Graph, FilterComplexTest, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& AInfo) {
  return AInfo.param ? "FromScript" : "Inline";
});

TEST_F(RunTest, TextSubtitlesAreEncodedBesideTheVideo) {
  const std::string srt = Path("subs.srt");
  std::ofstream(srt) << "1\n00:00:00,500 --> 00:00:01,500\nHello\n\n2\n00:00:02,000 --> 00:00:03,000\nWorld\n";
  OpenInput("-f lavfi", "testsrc=size=64x48:rate=15:duration=4");
  OpenInput("", srt);
  const std::string out = Path("subs.mkv");
  OpenOutput("-c:v libx264rgb -preset ultrafast -c:s ass", out);
  RunToEnd();
  ExpectCompleted();

  const nlohmann::json probe = Probe(out);
  ASSERT_FALSE(probe.is_null());
  const nlohmann::json* subtitles = StreamOf(probe, "subtitle");
  ASSERT_TRUE(subtitles);
  EXPECT_EQ((*subtitles)["codec_name"], "ass");
  const std::vector<TPacketInfo> packets = PacketsOf(out, "s:0");
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_NEAR(packets[0].PtsTime, 0.5, 0.001);
  EXPECT_NEAR(packets[1].PtsTime, 2.0, 0.001);
}

// The deprecated -timestamp option stores the creation time in the form the
// muxers read back; both containers keep it.
TEST_F(RunTest, TimestampOptionStoresTheCreationTime) {
  for (const char* extension : {"mkv", "mp4"}) {
    SCOPED_TRACE(extension);
    NewTask();
    OpenInput("-f lavfi", "testsrc=size=64x48:rate=15:duration=0.2");
    const std::string out = Path(std::string("stamped.") + extension);
    OpenOutput("-c:v libx264rgb -preset ultrafast -timestamp 2020-01-02T03:04:05Z", out);
    RunToEnd();
    ExpectCompleted();
    const nlohmann::json probe = Probe(out);
    ASSERT_FALSE(probe.is_null());
    EXPECT_EQ(probe["format"]["tags"].value("creation_time", ""), "2020-01-02T03:04:05.000000Z") << probe.dump();
  }
}
