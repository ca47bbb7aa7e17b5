// The recorder's encoder behind its session: a waiting stop keeps serving
// the caller's event loop until the run has ended, and every report names
// the run it belongs to.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "app/recorder/EncoderEngine.h"
#include "foundation/MainThread.h"
#include "foundation/binding/FFLoader.h"
#include "tests/support/TestSupport.h"

namespace {

void PumpFor(std::chrono::milliseconds ATime) {
  const auto until = std::chrono::steady_clock::now() + ATime;
  while (std::chrono::steady_clock::now() < until) CheckSynchronize(10);
}

}  // namespace

TEST(RecorderEngine, WaitingStopServesTheEventLoopAndReportsNameTheirRun) {
  TTempFolder folder("engine");
  int served = 0;
  std::vector<TRecordingTermination> reports;
  // As the window's loop does: it also runs the calls queued for it.
  TEncoderEngine engine([&] {
    ++served;
    CheckSynchronize(10);
  });
  engine.OnTerminate = [&](const TRecordingTermination& AReport) { reports.push_back(AReport); };
  ASSERT_TRUE(engine.LoadAVLib((folder.Path() / "LibAV").string())) << engine.LastErrMsg();

  for (uint64_t run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    engine.ClearTasks();
    const int task = engine.AddTask("testsrc=size=640x480:rate=25", "-f lavfi -re");
    ASSERT_GE(task, 0) << engine.LastErrMsg();
    const auto output = folder.Path() / ("run" + std::to_string(run) + ".mp4");
    // A look-ahead the encoder must drain at the end: the stop takes a while.
    ASSERT_GE(engine.SetOutput(task, output.string(), "-c:v libx264 -preset veryfast -rc-lookahead 50"), 0)
        << engine.LastErrMsg();
    engine.Start(1);
    EXPECT_EQ(engine.Runs(), run);
    PumpFor(std::chrono::milliseconds(800));

    served = 0;
    const size_t before = reports.size();
    engine.Stop(true);
    EXPECT_GT(served, 0) << "the stop waited without serving the event loop";
    // The reports come during the wait or just after it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (reports.size() < before + 2 && std::chrono::steady_clock::now() < until) CheckSynchronize(10);
    ASSERT_EQ(reports.size(), before + 2);
    EXPECT_EQ(reports.back().TaskIndex, -1);
    for (size_t i = before; i < reports.size(); ++i) {
      EXPECT_EQ(reports[i].Run, run);
      EXPECT_FALSE(reports[i].Exception) << reports[i].ExceptionMsg;
    }
    // Finished: the file has its index at the end.
    EXPECT_GT(std::filesystem::file_size(output), 1000u);
  }
}
