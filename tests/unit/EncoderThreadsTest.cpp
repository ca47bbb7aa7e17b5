// Where the caller's thread meets a running task: filter commands at any
// moment (also right after the start, and while the worker waits for the
// main thread inside an event), a waiting stop from a handler on the main
// thread, and the task's files, decoders and error text read while its run
// ends. These tests also run under ThreadSanitizer. A deadlock ends the test
// program with a message instead of hanging it.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "EncoderTestSupport.h"
#include "RunTestSupport.h"

using namespace encoder_test;
using namespace std::chrono_literals;

namespace {

// Aborts the program with AWhat when not disarmed within ASeconds.
class TDeadlockWatch {
public:
  TDeadlockWatch(int ASeconds, std::string AWhat)
      : FThread([this, ASeconds, what = std::move(AWhat)] {
          std::unique_lock<std::mutex> guard(FLock);
          if (!FChanged.wait_for(guard, std::chrono::seconds(ASeconds), [this] { return FDone; })) {
            std::fprintf(stderr, "%s did not end within %d s: deadlock\n", what.c_str(), ASeconds);
            std::abort();
          }
        }) {}
  ~TDeadlockWatch() {
    {
      std::lock_guard<std::mutex> guard(FLock);
      FDone = true;
    }
    FChanged.notify_all();
    FThread.join();
  }

private:
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FDone = false;
  std::thread FThread;
};

const char* kHueOutput = "-c:v libx264rgb -preset ultrafast -g 15 -vf hue=s=1";

}  // namespace

// Sent within a millisecond of the start, the commands meet the worker
// while it initialises the task: one of the two threads initialises, the
// other waits for it, and the run converts everything.
TEST_F(EncoderTest, FilterCommandsRightAfterTheStartInitialiseTheTaskOnce) {
  run_test::TLogLines log(llError);
  TDeadlockWatch watch(300, "the runs with early filter commands");
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    FEvents.Clear();
    const int index = FEncoder->AddTask(VideoSource(1), kLavfi);
    ASSERT_EQ(index, 0) << FEncoder->LastErrMsg();
    const std::string out = Path("early" + std::to_string(round) + ".mp4");
    ASSERT_EQ(FEncoder->SetOutput(index, out, kHueOutput), 0) << FEncoder->LastErrMsg();
    FEncoder->Start(1);
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(FEncoder->SendFilterCommand(index, "hue", "s", "0", 0));
    ASSERT_TRUE(PumpUntil([&] { return FEvents.FinalReported(); }));
    const auto reports = FEvents.Terminations();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_TRUE(reports[0].Info.Finished);
    EXPECT_FALSE(reports[0].Info.Exception) << reports[0].Info.ExceptionMsg;
    EXPECT_EQ(run_test::PacketsOf(out, "v:0").size(), 15u);
    FEncoder->ClearTasks();
  }
  EXPECT_FALSE(log.Contains("Option threads not found")) << log.All();
  EXPECT_FALSE(log.Contains("Error while decoding")) << log.All();
}

// A thousand commands from the main thread at random moments of twenty runs
// whose progress and preview pictures the workers hand to the main thread
// and wait for: a command never waits for a worker that waits for the main
// thread, and every run ends with its report.
TEST_F(EncoderTest, ThousandFilterCommandsDuringRunsWithMainThreadEvents) {
  TDeadlockWatch watch(600, "the runs with filter commands and main-thread events");
  ASSERT_TRUE(FEncoder->TriggerEventInMainThread());
  FEncoder->SetProgressInterval(10);
  FEncoder->SetPreviewBitmap(true);
  FEncoder->SetPreviewInterval(10);
  std::atomic<int> previews{0};
  FEncoder->OnPreviewBitmap = [&](TObjectBase*, const TPreviewInfo&) { previews++; };
  std::mt19937 random(20);
  std::uniform_int_distribution<int> pause(0, 15);
  int sent = 0;
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    FEvents.Clear();
    ASSERT_EQ(FEncoder->AddTask(VideoSource(1), kLavfiRealTime), 0) << FEncoder->LastErrMsg();
    ASSERT_EQ(FEncoder->SetOutput(0, Path("commands.mp4"), kHueOutput), 0) << FEncoder->LastErrMsg();
    FEncoder->Start(1);
    for (int i = 0; i < 50; ++i, ++sent) {
      CheckSynchronize(pause(random));
      const std::string value = std::to_string(i % 3);
      if (i % 2)
        EXPECT_TRUE(FEncoder->SendFilterCommand(0, "hue", "s", value, 0)) << FEncoder->FFmpegs(0)->LastErrMsg();
      else
        EXPECT_TRUE(FEncoder->QueueFilterCommand(0, "hue", "s", value, 0, i * 0.02));
    }
    ASSERT_TRUE(PumpUntil([&] { return FEvents.FinalReported(); }));
    const auto reports = FEvents.Terminations();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_TRUE(reports[0].Info.Finished);
    EXPECT_FALSE(reports[0].Info.Exception) << reports[0].Info.ExceptionMsg;
    FEncoder->ClearTasks();
  }
  EXPECT_EQ(sent, 1000);
  EXPECT_GT(previews.load(), 20);
}

// The handler runs on the main thread while the worker waits for it, so
// the stop cannot wait for the worker there: it asks for the stop and
// returns, and the run then ends as a stopped one.
TEST_F(EncoderTest, WaitingStopFromAHandlerOnTheMainThreadReturns) {
  ASSERT_TRUE(FEncoder->TriggerEventInMainThread());
  ASSERT_EQ(AddVideoTask("stopped.mp4", 30, kLavfiRealTime), 0);
  FEncoder->SetProgressInterval(10);
  bool stopped = false;
  FEncoder->OnProgress = [&](TObjectBase*, TProgressInfo* AInfo) {
    if (stopped || AInfo->CurrentDuration < 500000) return;
    stopped = true;
    FEncoder->Stop(true);
  };
  {
    TDeadlockWatch watch(60, "Stop(true) from a progress handler");
    FEncoder->Start(1);
    ASSERT_TRUE(PumpUntil([&] { return FEvents.FinalReported(); }));
  }
  EXPECT_TRUE(stopped);
  const auto reports = FEvents.Terminations();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_FALSE(reports[0].Info.Finished);
  EXPECT_FALSE(reports[0].Info.Exception) << reports[0].Info.ExceptionMsg;
  const auto packets = run_test::PacketsOf(Path("stopped.mp4"), "v:0");
  EXPECT_GT(packets.size(), 5u);
  EXPECT_LT(packets.size(), 150u) << "the run was not stopped";
}

// While runs end, the main thread keeps reading what describes the task:
// its input count, its files, the decoder of its input and the task's last
// error, which the failing run writes at its end. The reads see the files
// whole or not at all.
TEST_F(EncoderTest, FilesDecodersAndErrorReadWhileRunsEnd) {
  FEncoder->SetTriggerEventInMainThread(false);
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE(run);
    FEvents.Clear();
    ASSERT_EQ(FEncoder->AddTask(VideoSource(0.5), kLavfi), 0) << FEncoder->LastErrMsg();
    // The image muxer refuses the second picture for one file name.
    const std::string out = Path("single" + std::to_string(run) + ".png");
    ASSERT_EQ(FEncoder->SetOutput(0, out, "-c:v png -f image2"), 0) << FEncoder->LastErrMsg();
    TFFDecoder* decoder = FEncoder->Decoders(0, 0);
    ASSERT_NE(decoder, nullptr);
    ASSERT_NE(decoder->Context(), nullptr);
    FEncoder->Start(1);
    int described = 0;
    while (!FEvents.FinalReported()) {
      if (FEncoder->InputCount(0) == 1 && FEncoder->InputFiles(0, 0) && decoder->Context() &&
          !decoder->FileInfoText().empty())
        described++;
      (void)FEncoder->OutputFiles(0, 0);
      (void)FEncoder->FFmpegs(0)->LastErrMsg();
    }
    const auto reports = FEvents.Terminations();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_TRUE(reports[0].Info.Exception);
    EXPECT_EQ(reports[0].Info.ExceptionMsg, "Error writing a packet to output file #0 (" + out + "): Invalid argument");
    EXPECT_EQ(FEncoder->FFmpegs(0)->LastErrMsg(), reports[0].Info.ExceptionMsg);
    // The run released its files: nothing describes them any more.
    EXPECT_EQ(decoder->Context(), nullptr);
    EXPECT_EQ(FEncoder->InputFiles(0, 0), nullptr);
    EXPECT_GT(described, 0);
    FEncoder->ClearTasks();
  }
}
