// Run control: how a run ends (finished, stopped, failed), that termination
// is reported exactly once, and pause, resume and single steps on a run
// whose input is read at its own frame rate.
#include "RunTestSupport.h"

using namespace run_test;
using namespace std::chrono_literals;

namespace {

// A slow source: read at its frame rate, one picture every 66 ms.
std::string RealTimeVideo(int ASeconds) { return "testsrc=size=160x120:rate=15:duration=" + std::to_string(ASeconds); }
// At 15 pictures per second, -g 15 allows at most one second between key frames.
constexpr const char* kVideoOutput = "-c:v libx264rgb -preset ultrafast -g 15";

}  // namespace

TEST_F(RunTest, TaskWithoutOutputTerminatesAtOnce) {
  OpenInput("-f lavfi", AudioVideoSource(1));
  FTask->StartConvert(true);
  // Reported before StartConvert returned, on the calling thread.
  EXPECT_EQ(FReports->Terminations(), 1);
  // StartConvert(true) asks for a worker thread, but the missing output is found before one is
  // needed, so the caller's own thread reports the end.
  EXPECT_EQ(FReports->TerminateThread(), std::this_thread::get_id());
  EXPECT_TRUE(FTask->FatalException());
  EXPECT_EQ(FTask->FatalMessage(), "At least one output file must be specified");
  EXPECT_FALSE(FTask->Finished());
  EXPECT_FALSE(FTask->Converting());
  // Terminated says that the task is over for good, Finished that its run succeeded. A failed
  // start sets only the first.
  EXPECT_TRUE(FTask->Terminated());
  // A terminated task never starts again.
  FTask->StartConvert(true);
  FTask->StopOrTerminate(true);
  EXPECT_EQ(FReports->Terminations(), 1);
}

TEST_F(RunTest, ControlsBeforeTheStartChangeNothing) {
  OpenInput("-f lavfi", AudioVideoSource(1));
  OpenOutput(kRecorderOutput, Path("never.mp4"));
  FTask->Pause();
  FTask->Resume();
  FTask->Step();
  // A pause or step remembered from before the start would leave another value than -1 here.
  EXPECT_EQ(FTask->FSuspended, -1);
  const auto before = std::chrono::steady_clock::now();
  FTask->Stop(true);
  // Nothing to wait for: only a wait for a worker that never started would
  // take this long.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  // Stop leaves a task that has not started as it was. Only StopOrTerminate, below, ends it for
  // good.
  EXPECT_FALSE(FTask->Terminated());

  // A task that never ran still reports its end once, from another thread.
  FTask->StopOrTerminate(true);
  // The argument true waits for the report, so the count can be read right after the call although
  // another thread makes it.
  EXPECT_EQ(FReports->Terminations(), 1);
  EXPECT_NE(FReports->TerminateThread(), std::this_thread::get_id());
  EXPECT_TRUE(FTask->Terminated());
  FTask->StopOrTerminate(true);
  FTask->StartConvert(true);
  EXPECT_EQ(FReports->Terminations(), 1);
  // Ending a task that never ran is no failure, and the refused start afterwards does not turn it
  // into one.
  EXPECT_FALSE(FTask->FatalException());
}

TEST_F(RunTest, RunOnTheCallingThreadReturnsAfterTermination) {
  OpenInput("-f lavfi", AudioVideoSource(1));
  const std::string out = Path("inline.mp4");
  OpenOutput(kRecorderOutput, out);
  // With false the whole run takes place inside this call, so the checks below need no wait.
  FTask->StartConvert(false);
  EXPECT_EQ(FReports->Terminations(), 1);
  EXPECT_EQ(FReports->TerminateThread(), std::this_thread::get_id());
  ExpectCompleted();
  EXPECT_FALSE(Probe(out).is_null());
}

// The ways to stop a run, each of which has to leave a playable file and exactly one termination
// report.
enum class TStopWay { Waiting, NotWaiting, WhilePaused };

class StopTest : public RunTest, public ::testing::WithParamInterface<TStopWay> {};

TEST_P(StopTest, StopDuringRunFinishesTheFile) {
  // The source lasts 30 s at its own rate, so the stop comes long before its natural end and
  // Finished can only be false.
  OpenInput("-f lavfi -re", AudioVideoSource(30));
  const std::string out = Path("stopped.mp4");
  OpenOutput(kRecorderOutput, out);
  FTask->SetReportInterval(50000);
  FTask->StartConvert(true);
  // Waits until 1 s of output is reported, for 20 s at most. The position is in microseconds, the
  // limit in milliseconds.
  ASSERT_TRUE(FReports->WaitDuration(1000000, 20000));
  switch (GetParam()) {
    case TStopWay::Waiting:
      FTask->Stop(true);
      // Stop(true) returns only after the termination was reported, so no further wait is needed.
      EXPECT_EQ(FReports->Terminations(), 1);
      break;
    case TStopWay::NotWaiting:
      FTask->Stop(false);
      // Stop(false) only asks for the end, so the test itself has to wait before it looks at the
      // result.
      ASSERT_TRUE(FReports->WaitTerminated(20000));
      break;
    case TStopWay::WhilePaused:
      FTask->Pause();
      // Gives the worker time to stand still, so that Stop has to wake a paused run and still let
      // it close the file.
      std::this_thread::sleep_for(200ms);
      FTask->Stop(true);
      break;
  }
  // Stopping again after the end has to return and must not report a second termination.
  FTask->Stop(true);
  EXPECT_FALSE(FTask->Finished());
  EXPECT_FALSE(FTask->FatalException()) << FTask->FatalMessage();
  EXPECT_EQ(FReports->Terminations(), 1);

  // The trailer was written: the file plays, with both streams up to the
  // stop.
  const nlohmann::json probe = Probe(out);
  ASSERT_FALSE(probe.is_null()) << "the stopped file does not play";
  const nlohmann::json* video = StreamOf(probe, "video");
  const nlohmann::json* audio = StreamOf(probe, "audio");
  ASSERT_TRUE(video && audio);
  // The reports had reached 1 s before the stop, so about that much must be in the file. The upper
  // bound, far below 30 s, shows that the stop cut the run short.
  EXPECT_GT(Number((*video)["duration"]), 0.9);
  EXPECT_LT(Number((*video)["duration"]), 10.0);
  EXPECT_NEAR(Number((*audio)["duration"]), Number((*video)["duration"]), 0.5);
}

INSTANTIATE_TEST_SUITE_P(Ways, StopTest,
                         ::testing::Values(TStopWay::Waiting, TStopWay::NotWaiting, TStopWay::WhilePaused),
                         [](const ::testing::TestParamInfo<TStopWay>& AInfo) {
                           // The returned text becomes part of the test name, where GoogleTest
                           // accepts only letters, digits and underscores.
                           switch (AInfo.param) {
                             case TStopWay::Waiting:
                               return "Waiting";
                             case TStopWay::NotWaiting:
                               return "NotWaiting";
                             default:
                               return "WhilePaused";
                           }
                         });

TEST_F(RunTest, FailedTrailerFailsTheRun) {
  // Writes to /dev/full fail once the muxer's buffer is flushed.
  OpenInput("-f lavfi", RealTimeVideo(2));
  // /dev/full opens like a normal file but answers writes with "no space left", so the error
  // appears while writing and not on opening.
  OpenOutput(std::string(kVideoOutput) + " -f nut", "/dev/full");
  RunToEnd();
  EXPECT_FALSE(FTask->Finished());
  EXPECT_TRUE(FTask->FatalException());
  // The message names the trailer: the error came to light only when the file was closed, and
  // still the run may not count as finished.
  EXPECT_EQ(FTask->FatalMessage(), "At least one output file failed to be written trailer");
  EXPECT_EQ(FReports->Terminations(), 1);
}

TEST_F(RunTest, FailedHeaderIsNoSuccess) {
  TLogLines log;
  OpenInput("-f lavfi", RealTimeVideo(1));
  // The same device as in the test before, but with mp4 the error already strikes at the header.
  OpenOutput(std::string(kVideoOutput) + " -f mp4", "/dev/full");
  RunToEnd();
  EXPECT_TRUE(log.Contains("Could not write header for output file #0 (incorrect codec parameters ?)", llError));
  EXPECT_TRUE(log.Contains("Nothing was written into output file 0 (/dev/full)", llError));
  EXPECT_FALSE(FTask->Finished());
  // The header error is logged during the run. It also has to end up as a fatal error, or a run
  // that wrote nothing would pass for a success.
  EXPECT_TRUE(FTask->FatalException());
  EXPECT_EQ(FReports->Terminations(), 1);
}

TEST_F(RunTest, FailedPacketWriteFailsTheRunWithTheMuxersError) {
  // The image muxer writes the first picture to a name without a number
  // pattern and refuses the second one.
  TLogLines log;
  OpenInput("-f lavfi", "testsrc=size=64x48:rate=10:duration=2");
  const std::string out = Path("single.png");
  OpenOutput("-c:v png -f image2", out);
  RunToEnd();
  EXPECT_TRUE(log.Contains("av_interleaved_write_frame(): Invalid argument", llError)) << log.All();
  EXPECT_FALSE(FTask->Finished());
  EXPECT_TRUE(FTask->FatalException());
  // The fatal message adds the output's index and name to the muxer's error, so a run with several
  // outputs shows which one failed.
  EXPECT_EQ(FTask->FatalMessage(), "Error writing a packet to output file #0 (" + out + "): Invalid argument");
  EXPECT_EQ(FTask->LastErrMsg(), FTask->FatalMessage());
  EXPECT_EQ(FReports->Terminations(), 1);
  // What was written before the failure stays.
  EXPECT_TRUE(Exists(out));
}

TEST_F(RunTest, OneFailedOutputLeavesTheOtherFinished) {
  OpenInput("-f lavfi", RealTimeVideo(2));
  const std::string good = Path("good.mkv");
  OpenOutput(kVideoOutput, good);
  // The failing output comes second. Its error must not keep the first one from getting its own
  // trailer.
  OpenOutput(std::string(kVideoOutput) + " -f nut", "/dev/full");
  RunToEnd();
  EXPECT_TRUE(FTask->FatalException());
  EXPECT_EQ(FTask->FatalMessage(), "At least one output file failed to be written trailer");
  EXPECT_FALSE(Probe(good).is_null()) << "the good output has no trailer";
}

TEST_F(RunTest, PauseDoesNotMoveTheEmulatedClock) {
  OpenInput("-f lavfi -re", RealTimeVideo(6));
  const std::string out = Path("paused.mkv");
  OpenOutput(kVideoOutput, out);
  // Reports every 50 ms keep the positions compared below close to the real ones.
  FTask->SetReportInterval(50000);
  const auto start = std::chrono::steady_clock::now();
  FTask->StartConvert(true);
  ASSERT_TRUE(FReports->WaitDuration(1500000, 20000));
  FTask->Pause();
  std::this_thread::sleep_for(300ms);  // the round in progress ends
  const size_t eventsAtPause = FReports->Progress().size();
  const int64_t positionAtPause = FReports->Progress().back().CurrentDuration;
  std::this_thread::sleep_for(1700ms);
  // A standing run reports nothing, so the number of events stays the same for the 1.7 s.
  EXPECT_EQ(FReports->Progress().size(), eventsAtPause) << "progress while paused";
  const auto resumed = std::chrono::steady_clock::now();
  FTask->Resume();
  std::this_thread::sleep_for(600ms);

  // Reading goes on from where it stood, at its own rate: no burst that
  // makes up for the 2 s paused.
  const std::vector<TProgress> progress = FReports->Progress();
  ASSERT_GT(progress.size(), eventsAtPause);
  const TProgress& last = progress.back();
  const double sinceResume = std::chrono::duration<double>(last.At - resumed).count();
  const double advanced = (last.CurrentDuration - positionAtPause) / 1e6;
  // After 0.6 s the position should have moved by 0.2 to 1.0 s. If the clock had run on during the
  // pause, reading would catch up and move it by about 2.6 s.
  EXPECT_LT(advanced, sinceResume + 0.4) << "the position jumped after the pause";
  EXPECT_GT(advanced, sinceResume - 0.4) << "reading did not resume";

  ASSERT_TRUE(FReports->WaitTerminated(20000));
  ExpectCompleted();
  // 6 s of source and 2 s of pause make about 8 s. A run that made up for the pause would end
  // after about 6 s.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 7500ms);
  // 6 s at 15 pictures per second: the pause neither drops nor repeats one.
  EXPECT_EQ(PacketsOf(out, "v:0").size(), 90u);
}

TEST_F(RunTest, StepEncodesOneVideoFrameAndStandsAgain) {
  OpenInput("-f lavfi -re", RealTimeVideo(20));
  OpenOutput(kVideoOutput, Path("stepped.mkv"));
  // With interval 0 no event is held back, so the newest one shows the frame number a step has led
  // to.
  FTask->SetReportInterval(0);
  FTask->StartConvert(true);
  ASSERT_TRUE(FReports->WaitDuration(500000, 20000));
  FTask->Pause();
  std::this_thread::sleep_for(300ms);
  const int paused = FReports->Progress().back().FrameNumber;
  for (int step = 1; step <= 3; ++step) {
    FTask->Step();
    std::this_thread::sleep_for(400ms);
    // In 400 ms a running task would encode about six pictures. Exactly one more after each step
    // shows that it moved and then stood again.
    EXPECT_EQ(FReports->Progress().back().FrameNumber, paused + step) << "after step " << step;
  }
  FTask->Resume();
  std::this_thread::sleep_for(400ms);
  // The steps account for three pictures, and 400 ms at 15 per second adds about six, so the count
  // should be near paused + 9.
  EXPECT_GT(FReports->Progress().back().FrameNumber, paused + 4);
  FTask->Stop(true);
  EXPECT_FALSE(FTask->Finished());
  EXPECT_FALSE(FTask->FatalException()) << FTask->FatalMessage();
}

TEST_F(RunTest, RateEmulationSwitchedDuringTheRunContinuesFromThePosition) {
  // Long enough that the source does not run out while it is read at full speed.
  OpenInput("-f lavfi", RealTimeVideo(600));
  OpenOutput(kVideoOutput, Path("switched.mkv"));
  FTask->SetReportInterval(50000);
  FTask->StartConvert(true);
  // Without emulation the input is read as fast as it decodes.
  ASSERT_TRUE(FReports->WaitDuration(4000000, 20000));
  FTask->SetRateEmu(true);
  // Leaves time for the new setting to take hold before the first position is taken.
  std::this_thread::sleep_for(300ms);
  const TProgress switched = FReports->Progress().back();
  std::this_thread::sleep_for(1000ms);
  const TProgress later = FReports->Progress().back();
  // The elapsed time comes from the events themselves, because the sleep may last longer than
  // asked and events lag behind it.
  const double wall = std::chrono::duration<double>(later.At - switched.At).count();
  const double media = (later.CurrentDuration - switched.CurrentDuration) / 1e6;
  // By now the position is far ahead of the time since the start. If the emulation counted from
  // the start, reading would stand until the clock caught up, and media would be near 0 while wall
  // is about 1 s.
  EXPECT_NEAR(media, wall, 0.35) << "not read at its own rate after switching on";

  FTask->SetRateEmu(false);
  ASSERT_TRUE(FReports->WaitDuration(later.CurrentDuration + 5000000, 20000)) << "still emulated after switching off";
  FTask->Stop(true);
  EXPECT_FALSE(FTask->FatalException()) << FTask->FatalMessage();
}

TEST_F(RunTest, FilterCommandsReachTheConfiguredGraphs) {
  TLogLines log(llInfo);
  OpenInput("-f lavfi -re", RealTimeVideo(20));
  OpenOutput(std::string(kVideoOutput) + " -vf hue=s=1", Path("hue.mkv"));
  // Before the run no graph is configured: nothing to send to.
  EXPECT_TRUE(FTask->SendFilterCommand("hue", "s", "0", 0));
  FTask->SetReportInterval(50000);
  FTask->StartConvert(true);
  // Output has been reported, so pictures have passed the filter and its graph is configured.
  ASSERT_TRUE(FReports->WaitDuration(300000, 20000));
  EXPECT_TRUE(FTask->SendFilterCommand("hue", "s", "0", 0)) << FTask->LastErrMsg();
  // The queued command is meant for 1.5 s on the stream's time line, while the one sent above acts
  // at once.
  EXPECT_TRUE(FTask->QueueFilterCommand("hue", "s", "2", 1.5, 0)) << FTask->LastErrMsg();
  EXPECT_FALSE(FTask->SendFilterCommand("hue", "nosuchcommand", "1", 0));
  // The rest of the message is the library's own error text, so only the beginning is compared.
  EXPECT_EQ(FTask->LastErrMsg().rfind("avfilter_graph_send_command() failed for stream 0: ", 0), 0u)
      << FTask->LastErrMsg();
  EXPECT_TRUE(log.Contains("Command reply for stream 0: ret:", llInfo));
  FTask->Stop(true);
  // A refused command is reported to its caller only and does not fail the run.
  EXPECT_FALSE(FTask->FatalException()) << FTask->FatalMessage();
}

TEST_F(RunTest, ExceptionFromAProgressHandlerEndsTheRunOnce) {
  OpenInput("-f lavfi", RealTimeVideo(20));
  OpenOutput(kVideoOutput, Path("handler.mkv"));
  FTask->SetReportInterval(0);
  // The fixture's handler is kept and called from the new one, so that FReports goes on collecting
  // events.
  const auto report = FTask->OnProgress;
  int calls = 0;
  FTask->OnProgress = [&](TObjectBase* ASender, int AFile, int AFrame, int AFps, float AQuality, float ABitRate,
                          int64_t ASize, int64_t ADuration, int64_t ATotal) {
    report(ASender, AFile, AFrame, AFps, AQuality, ABitRate, ASize, ADuration, ATotal);
    // Thrown on the third call, when the run is under way and its codecs are open.
    if (++calls == 3) throw std::runtime_error("the handler gave up");
  };
  RunToEnd();
  EXPECT_TRUE(FTask->FatalException());
  // The text of the exception becomes the fatal message unchanged.
  EXPECT_EQ(FTask->FatalMessage(), "the handler gave up");
  EXPECT_FALSE(FTask->Finished());
  EXPECT_EQ(FReports->Terminations(), 1);
  // After the exception the handler is not called again, not even for the final event that
  // normally closes a run.
  EXPECT_EQ(calls, 3);
  // The early end has to close the codecs just as a normal one does.
  EXPECT_EQ(OpenCodecCount(), 0u);
}

// Runs that cannot start their outputs end with the reason.
struct TFailureCase {
  // Ends up in the test name, so it may hold only letters, digits and underscores.
  const char* Name;
  std::string OutputArgs;
  const char* FileName;
  // Compared as a whole, including the \r\n between the parts of a joined message.
  std::string Message;
};

// GoogleTest finds this by the type of its argument, so it has to stay in the same namespace as
// TFailureCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const TFailureCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class RunFailureTest : public RunTest, public ::testing::WithParamInterface<TFailureCase> {};

TEST_P(RunFailureTest, EndsWithTheReason) {
  const TFailureCase& c = GetParam();
  OpenInput("-f lavfi", AudioVideoSource(1));
  // Opening the output has to accept these options: the errors are expected from the run itself.
  OpenOutput(c.OutputArgs, Path(c.FileName));
  RunToEnd();
  EXPECT_TRUE(FTask->FatalException());
  EXPECT_EQ(FTask->FatalMessage(), c.Message);
  EXPECT_FALSE(FTask->Finished());
  EXPECT_EQ(FReports->Terminations(), 1);
  // The start fails before anything worth keeping is written, so no file may remain under the
  // output's name.
  EXPECT_FALSE(Exists(Path(c.FileName))) << "an empty output was left behind";
}

// In each case -an or -vn drops the other stream, so that only the one with the bad option can be
// the cause.
INSTANTIATE_TEST_SUITE_P(
    Outputs, RunFailureTest,
    ::testing::Values(TFailureCase{"CopyWithVolume", "-vn -c:a copy -vol 512", "vol.mkv",
                                   "-acodec/-c:audio copy and -vol are incompatible (frames are not decoded)"},
                      TFailureCase{
                          "EncoderRefusesItsOptions", "-an -c:v libx264rgb -profile:v nosuchprofile", "profile.mkv",
                          "Error initializing output stream 0:0 -- Error while opening encoder for output stream #0:0 "
                          "(Video) - maybe incorrect parameters such as bit_rate, rate, width or height. Please check "
                          "error log message(reported by RIZurora) to find out more detail information.\r\n"
                          "Error setting profile nosuchprofile."},
                      TFailureCase{"SimpleGraphWithTwoOutputs", "-an -c:v libx264rgb -vf split", "split.mkv",
                                   "Simple filtergraph \"split\" was expected to have exactly 1 input and 1 output. "
                                   "However, it had 1 input(s) and >1 output(s). Please adjust, or use a complex "
                                   "filtergraph (-filter_complex) instead."},
                      TFailureCase{"GraphThatCannotBeParsed", "-an -c:v libx264rgb -vf nosuchfilter", "parse.mkv",
                                   "Error reinitializing filters: Invalid argument\r\nNo such filter: 'nosuchfilter'"}),
    [](const ::testing::TestParamInfo<TFailureCase>& AInfo) { return std::string(AInfo.param.Name); });

TEST_F(RunTest, InitialisedBeforeTheStartRunsOnce) {
  OpenInput("-f lavfi", AudioVideoSource(1));
  const std::string out = Path("early.mp4");
  OpenOutput(kRecorderOutput, out);
  // What the encoder does before sending filter commands to a task that has
  // not started: the run then finds it done.
  ASSERT_TRUE(FTask->EnsureTranscodeInit()) << FTask->LastErrMsg();
  // The second call finds the work done and still answers true.
  ASSERT_TRUE(FTask->EnsureTranscodeInit());
  FTask->StartConvert(true);
  FTask->StartConvert(true);  // already converting: nothing
  ASSERT_TRUE(FReports->WaitTerminated(20000));
  FTask->Stop(true);
  ExpectCompleted();
  // One second at 15 pictures per second, written once: neither the early initialisation nor the
  // second start adds or loses a packet.
  EXPECT_EQ(PacketsOf(out, "v:0").size(), 15u);
}
