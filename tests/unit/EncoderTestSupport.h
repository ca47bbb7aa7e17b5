// Shared by the encoder component's tests: the libraries, an encoder, a
// scratch folder, lavfi sources, and a collector of the encoder's events
// that the test body (the main thread) pumps for.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "encoder/FFEncoder.h"
#include "foundation/MainThread.h"
#include "foundation/binding/FFLoader.h"
#include "tests/support/TestSupport.h"

namespace encoder_test {

using TClock = std::chrono::steady_clock;

// A picture source of ASeconds at 15 fps; with ARealTime read at its rate.
inline std::string VideoSource(double ASeconds) {
  return "testsrc=size=160x120:rate=15:duration=" + std::to_string(ASeconds);
}
inline const char* kLavfi = "-f lavfi";
inline const char* kLavfiRealTime = "-f lavfi -re";
inline const char* kVideoOutput = "-c:v libx264rgb -preset ultrafast -g 15";

struct TStartRecord {
  int TaskIndex;
  TClock::time_point At;
  std::thread::id Thread;
};

struct TTerminateRecord {
  TTerminateInfo Info;
  TClock::time_point At;
  std::thread::id Thread;
};

// What the encoder raised, in order. Handlers may run on any thread.
class TEvents {
public:
  void Attach(TCustomEncoder& AEncoder) {
    AEncoder.OnStart = [this](TObjectBase*, int32_t AIndex) {
      std::lock_guard<std::mutex> guard(FLock);
      FStarts.push_back({AIndex, TClock::now(), std::this_thread::get_id()});
    };
    AEncoder.OnProgress = [this](TObjectBase*, TProgressInfo* AInfo) {
      if (ProgressDelay.count()) std::this_thread::sleep_for(ProgressDelay);
      std::lock_guard<std::mutex> guard(FLock);
      FProgress.push_back(*AInfo);
      FProgressThreads.push_back(std::this_thread::get_id());
    };
    AEncoder.OnTerminate = [this](TObjectBase*, const TTerminateInfo& AInfo) {
      std::lock_guard<std::mutex> guard(FLock);
      FTerminations.push_back({AInfo, TClock::now(), std::this_thread::get_id()});
    };
  }
  std::vector<TStartRecord> Starts() {
    std::lock_guard<std::mutex> guard(FLock);
    return FStarts;
  }
  std::vector<TTerminateRecord> Terminations() {
    std::lock_guard<std::mutex> guard(FLock);
    return FTerminations;
  }
  std::vector<TProgressInfo> Progress() {
    std::lock_guard<std::mutex> guard(FLock);
    return FProgress;
  }
  std::vector<std::thread::id> ProgressThreads() {
    std::lock_guard<std::mutex> guard(FLock);
    return FProgressThreads;
  }
  bool FinalReported() {
    std::lock_guard<std::mutex> guard(FLock);
    for (const auto& t : FTerminations)
      if (t.Info.TaskIndex == -1) return true;
    return false;
  }
  size_t ProgressCount() {
    std::lock_guard<std::mutex> guard(FLock);
    return FProgress.size();
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(FLock);
    FStarts.clear();
    FProgress.clear();
    FProgressThreads.clear();
    FTerminations.clear();
  }
  // Time a progress handler takes, to keep workers waiting for the main
  // thread.
  std::chrono::milliseconds ProgressDelay{0};

private:
  std::mutex FLock;
  std::vector<TStartRecord> FStarts;
  std::vector<TProgressInfo> FProgress;
  std::vector<std::thread::id> FProgressThreads;
  std::vector<TTerminateRecord> FTerminations;
};

// Pumps the main thread's queue until ADone holds; false when it does not
// within ASeconds (a lost event or a deadlock, not slowness).
template <typename TPredicate>
bool PumpUntil(TPredicate ADone, int ASeconds = 60) {
  const auto limit = TClock::now() + std::chrono::seconds(ASeconds);
  while (!ADone()) {
    if (TClock::now() > limit) return false;
    CheckSynchronize(10);
  }
  return true;
}

class EncoderTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_TRUE(FFLoader().Load(EncoderLibraries)) << FFLoader().LastErrMsg(); }
  void SetUp() override {
    FFolder = std::make_unique<TTempFolder>("encoder");
    ASSERT_FALSE(FFolder->Path().empty());
    FEncoder = std::make_unique<TFFEncoder>();
    FEvents.Attach(*FEncoder);
  }
  void TearDown() override {
    FEncoder.reset();
    FFolder.reset();
  }
  std::string Path(const std::string& AName) const { return (FFolder->Path() / AName).string(); }

  // A task of one video input and one MP4 output; its index.
  int AddVideoTask(const std::string& AOutput, double ASeconds = 1, const char* AInputOptions = kLavfi) {
    const int index = FEncoder->AddTask(VideoSource(ASeconds), AInputOptions);
    EXPECT_GE(index, 0) << FEncoder->LastErrMsg();
    if (index < 0) return index;
    EXPECT_GE(FEncoder->SetOutput(index, Path(AOutput), kVideoOutput), 0) << FEncoder->LastErrMsg();
    return index;
  }

  std::unique_ptr<TTempFolder> FFolder;
  std::unique_ptr<TFFEncoder> FEncoder;
  TEvents FEvents;
};

}  // namespace encoder_test
