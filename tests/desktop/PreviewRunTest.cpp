// The previews of a conversion run on the desktop: the task's own preview
// window opens with the first preview picture and closes when the preview is
// switched off while running; the audio preview plays the encoder-bound
// sound on the sound server and keeps its backlog bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "DesktopTestSupport.h"
#include "foundation/binding/FFLoader.h"
#include "foundation/logger/Logger.h"
#include "platform/pulse/PulseDevices.h"
#include "platform/pulse/PulsePlayback.h"
#include "platform/pulse/PulseRecord.h"
#include "transcode/run/CustomFFmpeg.h"

using namespace desktop_test;

namespace {

// The run's wave buffer, for a look at the preview's backlog.
class TPreviewTask : public TCustomFFmpeg {
public:
  int64_t WaveBacklog() const { return FWaveBuffer.DataSize(); }
};

class PreviewRun : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_TRUE(FFLoader().Load(EncoderLibraries)) << FFLoader().LastErrMsg(); }
  void SetUp() override {
    char folder[] = "/tmp/tamblor-preview-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    FDir = folder;
    NewTask();
  }
  void NewTask() {
    FTask.reset();
    FTerminated = false;
    FTask = std::make_unique<TPreviewTask>();
    FTask->BuildOptionTable();
    FTask->OnTerminate = [this](TObjectBase*) {
      std::lock_guard<std::mutex> guard(FLock);
      FTerminated = true;
      FChanged.notify_all();
    };
  }
  void TearDown() override {
    FTask.reset();
    std::filesystem::remove_all(FDir);
  }
  void Open(bool AInput, const std::string& AArgs, const std::string& AName) {
    TFileOptions options;
    options.init(*FTask);
    int ret;
    try {
      ret = AInput ? FTask->OpenInputFile(options, AArgs, AName, "") : FTask->OpenOutputFile(options, AArgs, AName, "");
    } catch (const std::exception& e) {
      ret = -1;
      FTask->FLastErrMsg += e.what();
    }
    options.uninit(*FTask);
    ASSERT_GE(ret, 0) << FTask->FLastErrMsg;
  }
  bool WaitTerminated(int ASeconds = 60) {
    std::unique_lock<std::mutex> lock(FLock);
    return FChanged.wait_for(lock, std::chrono::seconds(ASeconds), [this] { return FTerminated; });
  }

  std::string FDir;
  std::unique_ptr<TPreviewTask> FTask;
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FTerminated = false;
};

// Windows named "Tamblor preview" on the display (xdotool as the outside
// view).
int PreviewWindows() {
  const TCommandResult windows = RunCommand("xdotool search --onlyvisible --name '^Tamblor preview$' 2>/dev/null");
  if (windows.ExitCode < 0) return -1;
  return static_cast<int>(std::count(windows.Output.begin(), windows.Output.end(), '\n'));
}

TEST_F(PreviewRun, OwnPreviewWindowOpensWithTheRunAndClosesWhenSwitchedOff) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "start the desktop with scripts/desktop-start";
  ASSERT_EQ(PreviewWindows(), 0);
  Open(true, "-f lavfi -re", "testsrc=size=320x240:rate=30:duration=6");
  Open(false, "-c:v libx264rgb -preset ultrafast", FDir + "/preview.mp4");
  FTask->SetPostHooks(phPreview);
  FTask->StartConvert(true);
  EXPECT_TRUE(WaitUntil([] { return PreviewWindows() == 1; }, 4000)) << "no preview window";
  FTask->SetPostHooks(0);
  EXPECT_TRUE(WaitUntil([] { return PreviewWindows() == 0; }, 3000)) << "the preview window stays";
  // Off for the rest of the run.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(PreviewWindows(), 0);
  FTask->Stop(true);
  ASSERT_TRUE(WaitTerminated());
  EXPECT_FALSE(FTask->FatalException()) << FTask->FatalMessage();
}

TEST_F(PreviewRun, AudioPreviewPlaysTheEncodedSoundWithABoundedBacklog) {
  std::vector<TPulseDevice> sources;
  ASSERT_TRUE(ListPulseSources(sources)) << "start the desktop with scripts/desktop-start";
  auto monitor = std::find_if(sources.begin(), sources.end(),
                              [](const TPulseDevice& ASource) { return ASource.Name == "speakers.monitor"; });
  ASSERT_NE(monitor, sources.end());

  // The null sink is kept playing, as a sink on a desktop in use is: an
  // idle one has rendered seconds ahead and asks a new stream for nothing
  // during that time, so every block would pile up before the first request.
  std::atomic<bool> playing{true};
  std::thread silence([&] {
    TPulsePlayStream stream;
    if (!stream.Open({44100, 2, sfS16}, std::string(), 50, "warm-up")) return;
    const std::vector<uint8_t> block(44100 * 4 / 50);
    while (playing && stream.Write(block.data(), block.size())) {
    }
  });
  struct TStopSilence {
    std::atomic<bool>& Playing;
    std::thread& Thread;
    ~TStopSilence() {
      Playing = false;
      Thread.join();
    }
  } stopSilence{playing, silence};
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));

  // 200 s of mono sound (17.6 MB) encoded as fast as the machine goes, far
  // ahead of the player: the backlog is dropped rather than played ever
  // later. Only what is written between two requests piles up.
  constexpr int64_t kTotal = 200LL * 44100 * 2;
  Open(true, "-f lavfi", "sine=frequency=660:sample_rate=44100:duration=200");
  Open(false, "-c:a aac", FDir + "/fast.mp4");
  FTask->FPreviewAudio = true;
  int64_t most = 0;
  FTask->StartConvert(true);
  while (!WaitTerminated(0)) {
    most = std::max(most, FTask->WaveBacklog());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_FALSE(FTask->FatalException()) << FTask->FatalMessage();
  EXPECT_TRUE(FTask->FPreviewAudio) << "the preview was switched off";
  EXPECT_GT(most, 0);
  EXPECT_LT(most, kTotal / 4);

  // In real time the sink's monitor hears the tone while the run goes on.
  NewTask();
  Open(true, "-f lavfi -re", "sine=frequency=660:sample_rate=44100:duration=4");
  Open(false, "-c:a aac", FDir + "/realtime.mp4");
  FTask->FPreviewAudio = true;
  FTask->StartConvert(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  TPulseRecordStream recording;
  ASSERT_TRUE(recording.Open(monitor->Index, {44100, 2, sfS16}, 17640));
  std::vector<uint8_t> bytes(44100 * 2 * 2 / 2);
  ASSERT_TRUE(recording.Read(bytes.data(), bytes.size()));
  recording.Close();
  ASSERT_TRUE(WaitTerminated());
  EXPECT_FALSE(FTask->FatalException()) << FTask->FatalMessage();
  std::vector<double> left;
  for (size_t i = 0; i + 3 < bytes.size(); i += 4) left.push_back(static_cast<int16_t>(bytes[i] | bytes[i + 1] << 8));
  EXPECT_TRUE(HasTone(left, 660, 44100));
}

}  // namespace
