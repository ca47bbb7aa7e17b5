// The recorder's encoder behind its session: a waiting stop keeps serving
// the caller's event loop until the run has ended, and every report names
// the run it belongs to.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "app/recorder/EncoderEngine.h"
#include "app/recorder/SessionStrings.h"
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

// The compatible choice: the recorder's output string with 4:2:0 gives High
// profile yuv420p whose colours stay those of the picture, also for an area
// of odd width and height (4:2:0 takes even ones: the last column and row
// are left out, as the RGB encoder leaves them out itself); the default
// stays RGB (High 4:4:4 Predictive).
TEST(RecorderEngine, CompatibleChoiceIsHighProfile420WithThePicturesColours) {
  TTempFolder folder("compatible");
  TEncoderEngine engine;
  ASSERT_TRUE(engine.LoadAVLib((folder.Path() / "LibAV").string())) << engine.LastErrMsg();
  const struct {
    bool Compatible;
    const char* Profile;
    const char* PixelFormat;
    const char* Size;
  } choices[] = {{true, "High", "yuv420p", "320x240"}, {false, "High 4:4:4 Predictive", "gbrp", "320x240"}};
  for (const auto& choice : choices) {
    SCOPED_TRACE(choice.PixelFormat);
    engine.ClearTasks();
    // Two known colours side by side, 321x241 in all.
    const int task = engine.AddTask(
        "color=c=0x20C0E0:size=161x241:rate=15:duration=1[a];color=c=0xD04030:size=160x241:"
        "rate=15:duration=1[b];[a][b]hstack",
        "-f lavfi");
    ASSERT_GE(task, 0) << engine.LastErrMsg();
    const auto output = folder.Path() / (std::string(choice.PixelFormat) + ".mp4");
    ASSERT_GE(engine.SetOutput(task, output.string(), BuildOutputOptions("aac", "1000k", choice.Compatible)), 0)
        << engine.LastErrMsg();
    engine.Start(1);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    uint64_t ended = 0;
    engine.OnTerminate = [&](const TRecordingTermination& AReport) {
      if (AReport.TaskIndex < 0) ended = AReport.Run;
    };
    while (ended != engine.Runs() && std::chrono::steady_clock::now() < until) CheckSynchronize(10);
    ASSERT_EQ(ended, engine.Runs());

    const std::string probe = CommandOutput(
        "ffprobe -v error -select_streams v -show_entries stream=profile,pix_fmt,width,height "
        "-of default=nw=1 '" +
        output.string() + "' 2>&1");
    EXPECT_NE(probe.find(std::string("profile=") + choice.Profile + "\n"), std::string::npos) << probe;
    EXPECT_NE(probe.find(std::string("pix_fmt=") + choice.PixelFormat + "\n"), std::string::npos) << probe;
    const std::string size(choice.Size);
    EXPECT_NE(probe.find("width=" + size.substr(0, 3) + "\nheight=" + size.substr(4) + "\n"), std::string::npos)
        << probe;
    // The middle of each half, decoded to RGB.
    const std::string rgb =
        CommandOutput("ffmpeg -v error -i '" + output.string() +
                      "' -frames:v 1 -vf crop=2:2:79:119,scale=1:1 -f rawvideo -pix_fmt rgb24 -;"
                      "ffmpeg -v error -i '" +
                      output.string() + "' -frames:v 1 -vf crop=2:2:240:119,scale=1:1 -f rawvideo -pix_fmt rgb24 -");
    ASSERT_EQ(rgb.size(), 6u);
    const int expected[6] = {0x20, 0xC0, 0xE0, 0xD0, 0x40, 0x30};
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(static_cast<unsigned char>(rgb[i]), expected[i], 6) << "byte " << i;
  }
}
