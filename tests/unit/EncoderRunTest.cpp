// The encoder's run control and event delivery: tasks started a few at a
// time or one after another, one report per task and the final report last,
// stops with pending tasks, automatic release, and main-thread delivery
// that a main thread blocked in Stop(true) keeps serving.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>

#include "EncoderTestSupport.h"
#include "RunTestSupport.h"

using namespace encoder_test;
using namespace std::chrono_literals;

TEST_F(EncoderTest, ThreeTasksWithTwoThreadsRunTwoAtATime) {
  for (int i = 0; i < 3; i++) ASSERT_EQ(AddVideoTask("t" + std::to_string(i) + ".mp4", 1, kLavfiRealTime), i);
  FEncoder->SetProgressInterval(50);
  FEncoder->Start(2);
  // Both first tasks started inside Start, the third not yet.
  ASSERT_EQ(FEvents.Starts().size(), 2u);
  ASSERT_TRUE(PumpUntil([&] { return FEvents.FinalReported(); }));

  const auto starts = FEvents.Starts();
  const auto reports = FEvents.Terminations();
  ASSERT_EQ(starts.size(), 3u);
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(starts[0].TaskIndex, 0);
  EXPECT_EQ(starts[1].TaskIndex, 1);
  EXPECT_EQ(starts[2].TaskIndex, 2);
  // The third started when the first of the others ended (each reads a
  // second of pictures at their rate), on that task's worker.
  EXPECT_GE(starts[2].At - starts[0].At, 500ms);
  EXPECT_NE(starts[2].Thread, std::this_thread::get_id());
  std::vector<int> seen;
  for (int i = 0; i < 3; i++) {
    seen.push_back(reports[i].Info.TaskIndex);
    EXPECT_TRUE(reports[i].Info.Finished) << reports[i].Info.ExceptionMsg;
    EXPECT_FALSE(reports[i].Info.Exception);
    EXPECT_EQ(reports[i].Thread, std::this_thread::get_id()) << "delivered on the main thread";
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(reports[3].Info.TaskIndex, -1);
  EXPECT_TRUE(reports[3].Info.Finished);
  EXPECT_FALSE(reports[3].Info.Exception);
  EXPECT_EQ(reports[3].Info.ExceptionMsg, "");
  EXPECT_TRUE(FEncoder->Terminated());
  EXPECT_TRUE(FEncoder->Working());

  // Progress came on the main thread with the reporting task's index.
  const auto progress = FEvents.Progress();
  ASSERT_FALSE(progress.empty());
  for (const auto& p : progress) {
    EXPECT_GE(p.TaskIndex, 0);
    EXPECT_LE(p.TaskIndex, 2);
    EXPECT_EQ(p.FileIndex, -1);
  }
  for (const auto& id : FEvents.ProgressThreads()) EXPECT_EQ(id, std::this_thread::get_id());
  for (int i = 0; i < 3; i++)
    EXPECT_FALSE(run_test::Probe(Path("t" + std::to_string(i) + ".mp4")).is_null()) << "task " << i;
}

TEST_F(EncoderTest, ThreadCountZeroRunsTheTasksInOrderInsideStart) {
  ASSERT_EQ(AddVideoTask("a.mp4"), 0);
  ASSERT_EQ(FEncoder->AddTask(VideoSource(1), kLavfi), 1);  // no output: fails at its start
  ASSERT_EQ(AddVideoTask("c.mp4"), 2);
  FEncoder->ReleaseTask(2);
  ASSERT_EQ(AddVideoTask("d.mp4"), 3);
  FEncoder->Start(0);

  const auto reports = FEvents.Terminations();
  ASSERT_EQ(reports.size(), 4u) << "one report per task, an empty slot has none, then the final one";
  const int expected[] = {0, 1, 3, -1};
  for (size_t i = 0; i < reports.size(); i++) {
    EXPECT_EQ(reports[i].Info.TaskIndex, expected[i]);
    EXPECT_EQ(reports[i].Thread, std::this_thread::get_id());
  }
  EXPECT_TRUE(reports[0].Info.Finished);
  EXPECT_TRUE(reports[1].Info.Exception);
  EXPECT_EQ(reports[1].Info.ExceptionMsg, "At least one output file must be specified");
  EXPECT_FALSE(reports[1].Info.Finished);
  EXPECT_TRUE(reports[2].Info.Finished);
  EXPECT_TRUE(FEncoder->Terminated());
  // The run released its input: the decoder no longer describes it.
  EXPECT_EQ(FEncoder->Decoders(0, 0)->FileInfoText(), "");
  EXPECT_EQ(FEncoder->Decoders(0, 0)->LastErrMsg(), "file not loaded.");
  for (const auto& s : FEvents.Starts()) EXPECT_EQ(s.Thread, std::this_thread::get_id());
}

TEST_F(EncoderTest, StopWithPendingTasksReportsEachThenTheFinalReport) {
  for (int i = 0; i < 3; i++) ASSERT_EQ(AddVideoTask("s" + std::to_string(i) + ".mp4", 30, kLavfiRealTime), i);
  FEncoder->SetProgressInterval(20);
  FEncoder->Start(1);
  ASSERT_TRUE(PumpUntil([&] {
    for (const auto& p : FEvents.Progress())
      if (p.CurrentDuration >= 500000) return true;
    return false;
  }));
  FEncoder->Stop(true);
  ASSERT_TRUE(PumpUntil([&] { return FEvents.FinalReported(); }));

  const auto reports = FEvents.Terminations();
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(FEvents.Starts().size(), 1u) << "the pending tasks never started";
  // Each report has a delivery of its own; they may arrive in any order.
  std::vector<int> seen;
  for (int i = 0; i < 3; i++) {
    seen.push_back(reports[i].Info.TaskIndex);
    EXPECT_FALSE(reports[i].Info.Finished);
    EXPECT_FALSE(reports[i].Info.Exception) << reports[i].Info.ExceptionMsg;
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(reports[3].Info.TaskIndex, -1);
  EXPECT_TRUE(reports[3].Info.Finished);
  // The stopped task's file is finished and plays.
  const nlohmann::json probe = run_test::Probe(Path("s0.mp4"));
  ASSERT_FALSE(probe.is_null());
  EXPECT_GT(run_test::Number(probe["format"]["duration"]), 0.3);
  EXPECT_FALSE(std::filesystem::exists(Path("s1.mp4")) && std::filesystem::file_size(Path("s1.mp4")) > 0 &&
               !run_test::Probe(Path("s1.mp4")).is_null())
      << "a task that never ran wrote no playable file";
}

TEST_F(EncoderTest, AutoReleaseFreesEachTaskAfterItsReport) {
  for (int i = 0; i < 2; i++) ASSERT_EQ(AddVideoTask("r" + std::to_string(i) + ".mp4"), i);
  FEncoder->SetAutoReleaseTask(true);
  bool slotHeldDuringReport = false;
  bool finalSeen = false;
  FEncoder->OnTerminate = [&](TObjectBase*, const TTerminateInfo& AInfo) {
    if (AInfo.TaskIndex == 0) slotHeldDuringReport = FEncoder->FFmpegs(0) != nullptr;
    if (AInfo.TaskIndex == -1) finalSeen = true;
  };
  FEncoder->Start(1);
  ASSERT_TRUE(PumpUntil([&] { return finalSeen; }));
  EXPECT_TRUE(slotHeldDuringReport);
  ASSERT_TRUE(PumpUntil([&] { return FEncoder->FFmpegs(0) == nullptr && FEncoder->FFmpegs(1) == nullptr; }));
  EXPECT_EQ(FEncoder->TasksCount(), 2);

  // On the calling thread too.
  FEncoder->ClearTasks();
  FEvents.Attach(*FEncoder);
  ASSERT_EQ(AddVideoTask("r2.mp4"), 0);
  FEncoder->Start(0);
  EXPECT_EQ(FEncoder->FFmpegs(0), nullptr);
  EXPECT_EQ(FEvents.Terminations().size(), 2u);
}

TEST_F(EncoderTest, ControlsOutsideARunAndAnEmptyStart) {
  FEncoder->Pause();
  EXPECT_FALSE(FEncoder->Paused());
  FEncoder->Resume();
  FEncoder->Step();
  EXPECT_FALSE(FEncoder->Stepped());

  FEncoder->Start(1);
  EXPECT_TRUE(FEncoder->Working());
  CheckSynchronize(200);
  EXPECT_TRUE(FEvents.Terminations().empty());
  EXPECT_FALSE(FEncoder->Terminated());
  FEncoder->Stop(true);
  EXPECT_TRUE(FEvents.Terminations().empty());
}

TEST_F(EncoderTest, PauseResumeAndStepReachTheRunningTask) {
  ASSERT_EQ(AddVideoTask("p.mp4", 30, kLavfiRealTime), 0);
  FEncoder->SetProgressInterval(20);
  FEncoder->Start(1);
  ASSERT_TRUE(PumpUntil([&] { return FEvents.ProgressCount() > 0; }));
  FEncoder->Resume();  // without a pause: nothing
  EXPECT_FALSE(FEncoder->Paused());
  FEncoder->Pause();
  EXPECT_TRUE(FEncoder->Paused());
  CheckSynchronize(200);  // a report in flight may still arrive
  const size_t paused = FEvents.ProgressCount();
  CheckSynchronize(300);
  CheckSynchronize(300);
  EXPECT_LE(FEvents.ProgressCount(), paused + 1) << "a paused task reports no progress";
  FEncoder->Step();
  EXPECT_TRUE(FEncoder->Stepped());
  EXPECT_FALSE(FEncoder->Paused());
  FEncoder->Resume();
  EXPECT_FALSE(FEncoder->Stepped());
  ASSERT_TRUE(PumpUntil([&] { return FEvents.ProgressCount() > paused + 2; }));
  FEncoder->Stop(true);
  ASSERT_TRUE(PumpUntil([&] { return FEvents.FinalReported(); }));
}

// The recorder's pattern, many times: start, then stop with waiting while
// the worker waits for the main thread inside a progress or termination
// event. A deadlock ends the test program with a message.
TEST_F(EncoderTest, HundredStartStopCyclesWithMainThreadDelivery) {
  std::mutex lock;
  std::condition_variable changed;
  int cycleDone = -1;
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> guard(lock);
    int seen = -1;
    while (!finished) {
      if (!changed.wait_for(guard, 60s, [&] { return finished || cycleDone != seen; })) {
        std::fprintf(stderr, "start/stop cycle %d did not end within 60 s: deadlock\n", seen + 1);
        std::abort();
      }
      seen = cycleDone;
    }
  });

  FEncoder->SetProgressInterval(10);
  FEvents.ProgressDelay = 2ms;
  ASSERT_TRUE(FEncoder->TriggerEventInMainThread());
  for (int cycle = 0; cycle < 100; cycle++) {
    FEvents.Clear();
    ASSERT_EQ(AddVideoTask("cycle.mp4", 30, kLavfiRealTime), 0);
    FEncoder->Start(1);
    // Stop at different moments: at once, at the first report, later.
    if (cycle % 3 > 0) {
      ASSERT_TRUE(PumpUntil([&] { return FEvents.ProgressCount() >= size_t(cycle % 3) * 2; }));
    }
    FEncoder->Stop(true);
    ASSERT_TRUE(PumpUntil([&] { return FEvents.FinalReported(); })) << "cycle " << cycle;
    const auto reports = FEvents.Terminations();
    ASSERT_EQ(reports.size(), 2u) << "cycle " << cycle;
    EXPECT_EQ(reports[0].Info.TaskIndex, 0);
    EXPECT_FALSE(reports[0].Info.Exception) << reports[0].Info.ExceptionMsg;
    for (const auto& r : reports) EXPECT_EQ(r.Thread, std::this_thread::get_id());
    FEncoder->ClearTasks();
    {
      std::lock_guard<std::mutex> guard(lock);
      cycleDone = cycle;
    }
    changed.notify_all();
  }
  {
    std::lock_guard<std::mutex> guard(lock);
    finished = true;
  }
  changed.notify_all();
  watchdog.join();
}

TEST_F(EncoderTest, EventsOnTheReportingThreadWithoutMainThreadDelivery) {
  ASSERT_EQ(AddVideoTask("w.mp4", 1), 0);
  FEncoder->SetTriggerEventInMainThread(false);
  FEncoder->SetProgressInterval(10);
  FEncoder->Start(1);
  // Nothing pumps: the handlers must not need the main thread.
  const auto limit = TClock::now() + 60s;
  while (!FEvents.FinalReported() && TClock::now() < limit) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(FEvents.FinalReported());
  for (const auto& r : FEvents.Terminations()) EXPECT_NE(r.Thread, std::this_thread::get_id());
  for (const auto& id : FEvents.ProgressThreads()) EXPECT_NE(id, std::this_thread::get_id());
}

TEST_F(EncoderTest, DestroyingTheEncoderDuringARunStopsItsTasks) {
  ASSERT_EQ(AddVideoTask("d.mp4", 30, kLavfiRealTime), 0);
  FEncoder->SetProgressInterval(10);
  FEvents.ProgressDelay = 2ms;
  FEncoder->Start(1);
  ASSERT_TRUE(PumpUntil([&] { return FEvents.ProgressCount() > 2; }));
  FEncoder.reset();
  EXPECT_FALSE(run_test::Probe(Path("d.mp4")).is_null());
}

// A task's lines name the component it belongs to, once: with a name and
// without one.
TEST_F(EncoderTest, TaskLogLinesCarryTheComponentsPrefixOnce) {
  for (const std::string name : {"FFEncoder1", ""}) {
    SCOPED_TRACE(name);
    FEncoder = std::make_unique<TFFEncoder>(name);
    FEvents.Attach(*FEncoder);
    FEvents.Clear();
    run_test::TLogLines log(llInfo);
    ASSERT_EQ(AddVideoTask("prefix.mp4", 0.5), 0);
    FEncoder->Start(0);
    ASSERT_TRUE(FEvents.FinalReported());
    const std::string prefix = name.empty() ? "[TFFEncoder] " : "[TFFEncoder." + name + "] ";
    EXPECT_TRUE(log.Contains(prefix + "[Info] Stream mapping:", llInfo)) << log.All();
    EXPECT_FALSE(log.Contains("[TFFmpeg]")) << log.All();
  }
}

TEST_F(EncoderTest, ProgressCarriesDroppedFramesAndTheSoundsOffset) {
  // A second without pictures is filled by repeating the last one; a
  // second without sound makes the sound, played on without a break, run
  // ahead of the picture by that second.
  struct TCase {
    const char* Name;
    std::string Video, Audio;
    int64_t Duplicated;
    int64_t OffsetMs;
  };
  const std::string video = VideoSource(4), sound = "sine=frequency=440:duration=4";
  const std::string hole = ",setpts=PTS+gte(T\\,2)/TB", silence = ",asetpts=PTS+gte(T\\,2)/TB";
  for (const TCase& c : {TCase{"clean", video, sound, 0, 0}, TCase{"pictures missing", video + hole, sound, 15, 0},
                         TCase{"sound missing", video, sound + silence, 0, -1000}}) {
    SCOPED_TRACE(c.Name);
    FEvents.Clear();
    FEncoder->ClearTasks();
    const int task = FEncoder->AddTask(c.Video, kLavfi);
    ASSERT_GE(task, 0) << FEncoder->LastErrMsg();
    ASSERT_GE(FEncoder->AddInput(task, c.Audio, kLavfi), 0) << FEncoder->LastErrMsg();
    ASSERT_GE(FEncoder->SetOutput(task, Path(std::string(c.Name) + ".mp4"),
                                  std::string(kVideoOutput) + " -vsync cfr -c:a aac -b:a 64k"),
              0)
        << FEncoder->LastErrMsg();
    FEncoder->Start(1);
    ASSERT_TRUE(PumpUntil([&] { return FEvents.FinalReported(); }));
    const auto progress = FEvents.Progress();
    ASSERT_FALSE(progress.empty());
    // The last report is the run's closing one.
    const TProgressInfo& last = progress.back();
    EXPECT_EQ(last.DroppedFrames, 0);
    EXPECT_NEAR(last.DuplicatedFrames, c.Duplicated, 1);
    // Within an AAC frame (1024 samples at 44100 Hz).
    EXPECT_NEAR(last.AVOffset / 1000, c.OffsetMs, 25);
  }
}
