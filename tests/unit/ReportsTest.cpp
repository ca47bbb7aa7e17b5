// Progress of a run: when events come, what they carry, the report line
// and the progress file.
#include <fstream>
#include <sstream>

#include "RunTestSupport.h"

using namespace run_test;
using namespace std::chrono_literals;

// Runs short synthetic sources through a task and compares what it reports with what it wrote. The
// tests open inputs and outputs first, then set the report interval where it matters, run to the
// end, and read the events that FReports collected meanwhile. Log lines are caught by a TLogLines
// object that has to exist before the run starts. Since the sources have a fixed length and rate,
// frame counts and durations can be worked out in advance and compared with the last event.
TEST_F(RunTest, RunShorterThanTheIntervalReportsOnlyItsEnd) {
  TLogLines log(llInfo);
  OpenInput("-f lavfi", AudioVideoSource(1));
  const std::string out = Path("short.mp4");
  OpenOutput(kRecorderOutput, out);
  // The interval is in microseconds: 10 s here, ten times the length of the source, so no event
  // can fall due during the run.
  FTask->SetReportInterval(10000000);
  const auto start = std::chrono::steady_clock::now();
  RunToEnd();
  ExpectCompleted();

  const std::vector<TProgress> progress = FReports->Progress();
  ASSERT_EQ(progress.size(), 1u);
  const TProgress& last = progress.back();
  // One second at 15 pictures per second.
  EXPECT_EQ(last.FrameNumber, 15);
  // A run of less than a second has no rate yet.
  if (last.At - start < 900ms) {
    EXPECT_EQ(last.FPS, 0);
  }
  EXPECT_NEAR(last.CurrentDuration / 1e6, 1.0, 0.05);
  // The size in the last event equals the closed file on disk, so it has to be taken after the
  // trailer is written.
  EXPECT_EQ(last.CurrentSize, static_cast<int64_t>(std::filesystem::file_size(out)));
  EXPECT_GT(last.BitRate, 0);
  EXPECT_EQ(last.TotalDuration, -1);  // a lavfi source has no known length
  // The last report line is always logged, marked "L".
  EXPECT_TRUE(log.Contains("frame=   15 fps=", llInfo)) << log.All();
  EXPECT_TRUE(log.Contains(" Lsize=", llInfo)) << log.All();
  EXPECT_TRUE(log.Contains("frames successfully decoded, 0 decoding errors", llInfo));
}

TEST_F(RunTest, EventsKeepTheReportInterval) {
  // With -re the 3 s source takes about 3 s to read. At full speed the run could end before a
  // single interval had passed.
  OpenInput("-f lavfi -re", AudioVideoSource(3));
  OpenOutput(kRecorderOutput, Path("spaced.mp4"));
  FTask->SetReportInterval(400000);
  const auto start = std::chrono::steady_clock::now();
  RunToEnd();
  ExpectCompleted();

  const std::vector<TProgress> progress = FReports->Progress();
  // 3 s hold seven intervals of 0.4 s, and the final event makes about eight. The bounds leave
  // room for a slow machine.
  ASSERT_GE(progress.size(), 5u);
  ASSERT_LE(progress.size(), 10u);
  // The first round only starts the interval.
  EXPECT_GE(progress.front().At - start, 390ms);
  // The last event is left out, because it may follow its predecessor at once. With eight events,
  // i goes from 1 to 6.
  for (size_t i = 1; i + 1 < progress.size(); ++i)
    EXPECT_GE(progress[i].At - progress[i - 1].At, 390ms) << "event " << i;
  for (const TProgress& p : progress) {
    // The start is taken before the run begins, so an event less than 900 ms after it lies in the
    // first second of the run too.
    if (p.At - start < 900ms) {
      EXPECT_EQ(p.FPS, 0);
    }
    EXPECT_GE(p.FrameNumber, 1);
  }
  // The last one comes whatever the interval, with the whole output.
  EXPECT_NEAR(progress.back().CurrentDuration / 1e6, 3.0, 0.05);
  EXPECT_EQ(progress.back().FrameNumber, 45);
  // The event before the last still belongs to the paced part of the run. At least five events
  // were asserted above, so the index is valid.
  EXPECT_NEAR(progress[progress.size() - 2].FPS, 15, 3);
}

TEST_F(RunTest, AudioOnlyRunReportsNoFrameNumber) {
  OpenInput("-f lavfi", "sine=frequency=440:sample_rate=44100:duration=3");
  OpenOutput("-c:a aac -t 1.5", Path("tone.m4a"));
  // An interval of 0 holds no event back, so even this fast run gives more than the final one.
  FTask->SetReportInterval(0);
  RunToEnd();
  ExpectCompleted();

  const std::vector<TProgress> progress = FReports->Progress();
  ASSERT_GE(progress.size(), 2u);
  for (const TProgress& p : progress) {
    // -1 says there is no video at all, unlike an FPS of 0, which says the rate is not known yet.
    EXPECT_EQ(p.FrameNumber, -1);
    EXPECT_EQ(p.FPS, -1);
    // The total comes from -t 1.5 on the output, in microseconds, and not from the 3 s of the
    // source.
    EXPECT_EQ(p.TotalDuration, 1500000);
  }
  EXPECT_NEAR(progress.back().CurrentDuration / 1e6, 1.5, 0.05);
}

TEST_F(RunTest, ProgressFileGetsKeyValueLines) {
  const std::string file = Path("progress.txt");
  OpenInput("-f lavfi -re", AudioVideoSource(1.5));
  OpenOutput(std::string(kRecorderOutput) + " -progress " + file, Path("p.mp4"));
  // At 0.3 s, several blocks ending in progress=continue fit into the 1.5 s before the closing
  // one.
  FTask->SetReportInterval(300000);
  RunToEnd();
  ExpectCompleted();

  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  const std::string content = text.str();
  EXPECT_NE(content.find("frame=1"), std::string::npos) << content;
  EXPECT_NE(content.find("out_time_us="), std::string::npos);
  EXPECT_NE(content.find("dup_frames=0\n"), std::string::npos);
  EXPECT_NE(content.find("progress=continue\n"), std::string::npos);
  // 13 is the length of "progress=end" with its newline: nothing may follow the closing block.
  EXPECT_EQ(content.substr(content.size() - 13), "progress=end\n");
  const int frames = FReports->Progress().back().FrameNumber;
  // The newline makes the match exact: without it, frame=2 would also be found in frame=22.
  EXPECT_NE(content.find("frame=" + std::to_string(frames) + "\n"), std::string::npos);
}

TEST_F(RunTest, StreamMappingNamesEveryOutput) {
  TLogLines log(llInfo);
  OpenInput("-f lavfi", "testsrc=size=64x48:rate=15:duration=0.5");
  // Both pictures are 64x48, as hstack needs inputs of equal height. This input also brings the
  // audio that is copied.
  OpenInput("-f lavfi", AudioVideoSource(0.5, 15, "64x48"));
  OpenOutput("-filter_complex [0:v][1:v]hstack[v] -map [v] -map 1:a -c:v libx264rgb -c:a copy", Path("map.mkv"));
  RunToEnd();
  ExpectCompleted();
  EXPECT_TRUE(log.Contains("Stream mapping:", llInfo));
  EXPECT_TRUE(log.Contains("  Stream #0:0 (rawvideo) -> hstack:input0", llInfo)) << log.All();
  EXPECT_TRUE(log.Contains("  Stream #1:0 (rawvideo) -> hstack:input1", llInfo));
  EXPECT_TRUE(log.Contains("  hstack -> Stream #0:0 (libx264rgb) (Video)", llInfo)) << log.All();
  // Copied audio passes no filter, so its line leads straight from input to output. It is stream 1
  // of the output because its -map comes second.
  EXPECT_TRUE(log.Contains("  Stream #1:1 -> #0:1 (copy) (Audio)", llInfo)) << log.All();
}

TEST_F(RunTest, RtpOutputPrintsItsSessionDescription) {
  TLogLines log(llInfo);
  const std::string sdp = Path("session.sdp");
  OpenInput("-f lavfi", "testsrc=size=64x48:rate=15:duration=0.5");
  // RTP goes over UDP here, so the run completes without a receiver on the port.
  OpenOutput("-c:v libx264rgb -preset ultrafast -f rtp", "rtp://127.0.0.1:23456");
  RunToEnd();
  ExpectCompleted();
  EXPECT_TRUE(log.Contains("SDP:\nv=0\n", llInfo)) << log.All();
  EXPECT_TRUE(log.Contains("m=video 23456 RTP/AVP 96", llInfo));

  // With a file name the description goes into the file instead.
  NewTask();
  OpenInput("-f lavfi", "testsrc=size=64x48:rate=15:duration=0.5");
  OpenOutput("-c:v libx264rgb -preset ultrafast -f rtp -sdp_file " + sdp, "rtp://127.0.0.1:23458");
  RunToEnd();
  ExpectCompleted();
  std::ifstream in(sdp);
  std::stringstream text;
  text << in.rdbuf();
  // Searching backwards from position 0 can only match at the very start, so this is a "starts
  // with" check.
  EXPECT_EQ(text.str().rfind("SDP:\nv=0", 0), 0u) << text.str();
  EXPECT_NE(text.str().find("m=video 23458 RTP/AVP 96"), std::string::npos);
}

TEST_F(RunTest, VideoStatisticsFileHasALinePerFrame) {
  const std::string stats = Path("vstats.txt");
  OpenInput("-f lavfi", "testsrc=size=64x48:rate=15:duration=1");
  OpenOutput("-c:v libx264rgb -preset ultrafast -vstats_file " + stats, Path("stats.mkv"));
  RunToEnd();
  ExpectCompleted();
  std::ifstream in(stats);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    EXPECT_EQ(line.rfind("out=  0 st=  0 frame= ", 0), 0u) << line;
    EXPECT_NE(line.find(" f_size= "), std::string::npos) << line;
    EXPECT_NE(line.find(" type= "), std::string::npos) << line;
  }
  // One line for each of the 15 pictures. A missing file would give 0 lines and fail here.
  EXPECT_EQ(lines, 15);
}
