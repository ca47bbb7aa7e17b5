// Shared by the conversion-run tests: a task whose run internals the tests
// can reach, files opened as the encoder component opens them, a scratch
// folder, termination waits, progress capture, and ffprobe as the black box
// that reads what a run wrote.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "foundation/binding/FFLoader.h"
#include "foundation/logger/Logger.h"
#include "tests/support/TestSupport.h"
#include "transcode/run/CustomFFmpeg.h"

namespace run_test {

// The recorder's output string with the native AAC encoder.
inline const char* kRecorderOutput =
    "-c:a aac -strict experimental -b:a 192k -ar 44100   -max_muxing_queue_size 999999 "
    "-metadata title=Tamblor\xE5\xBD\x95\xE5\x88\xB6 -c:v libx264rgb  -preset   ultrafast  -b:v 1000k   -g 15 -tune zerolatency -vsync vfr   ";
inline const char* kRecorderTitle = "Tamblor\xE5\xBD\x95\xE5\x88\xB6";

// A lavfi source of ASeconds with a 15 fps picture and a 440 Hz tone in
// 16-bit stereo at 44100 Hz, as the capture device delivers it.
inline std::string AudioVideoSource(double ASeconds, int ARate = 15, const char* ASize = "320x240") {
  char text[256];
  std::snprintf(text, sizeof text,
                "testsrc=size=%s:rate=%d:duration=%g[out0];sine=frequency=440:sample_rate=44100:duration=%g,"
                "aformat=sample_fmts=s16:channel_layouts=stereo[out1]",
                ASize, ARate, ASeconds, ASeconds);
  return text;
}

// The run's internals, for the tests that check one step of it.
class TRunTask : public TCustomFFmpeg {
public:
  using TCustomFFmpeg::ChooseOutput;
  using TCustomFFmpeg::FGraphLock;
  using TCustomFFmpeg::Foutput_streams;
  using TCustomFFmpeg::FSuspended;
  using TCustomFFmpeg::FTotalPauseTime;
  using TCustomFFmpeg::ResetEagain;
  using TCustomFFmpeg::TranscodeCleanup;
  using TCustomFFmpeg::WriteHeaderIfReady;
  using TCustomFFmpeg::WritePacket;
};

struct TProgress {
  int FrameNumber;
  int FPS;
  float Quality;
  float BitRate;
  int64_t CurrentSize;
  int64_t CurrentDuration;
  int64_t TotalDuration;
  std::chrono::steady_clock::time_point At;
};

// Collects what a task reports: progress events and terminations.
class TReports {
public:
  void Attach(TCustomFFmpeg& ATask) {
    ATask.OnProgress = [this](TObjectBase*, int, int AFrame, int AFps, float AQuality, float ABitRate, int64_t ASize,
                              int64_t ADuration, int64_t ATotal) {
      std::lock_guard<std::mutex> guard(FLock);
      FProgress.push_back(
          {AFrame, AFps, AQuality, ABitRate, ASize, ADuration, ATotal, std::chrono::steady_clock::now()});
      FChanged.notify_all();
    };
    ATask.OnTerminate = [this](TObjectBase*) {
      std::lock_guard<std::mutex> guard(FLock);
      FTerminations++;
      FTerminateThread = std::this_thread::get_id();
      FChanged.notify_all();
    };
  }
  bool WaitTerminated(int ATimeoutMs = 60000) {
    std::unique_lock<std::mutex> lock(FLock);
    return FChanged.wait_for(lock, std::chrono::milliseconds(ATimeoutMs), [this] { return FTerminations > 0; });
  }
  // Waits until a progress event shows at least AMicroseconds of output.
  bool WaitDuration(int64_t AMicroseconds, int ATimeoutMs = 60000) {
    std::unique_lock<std::mutex> lock(FLock);
    return FChanged.wait_for(lock, std::chrono::milliseconds(ATimeoutMs), [&] {
      return FTerminations > 0 || (!FProgress.empty() && FProgress.back().CurrentDuration >= AMicroseconds);
    });
  }
  std::vector<TProgress> Progress() {
    std::lock_guard<std::mutex> guard(FLock);
    return FProgress;
  }
  int Terminations() {
    std::lock_guard<std::mutex> guard(FLock);
    return FTerminations;
  }
  std::thread::id TerminateThread() {
    std::lock_guard<std::mutex> guard(FLock);
    return FTerminateThread;
  }

private:
  std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<TProgress> FProgress;
  int FTerminations = 0;
  std::thread::id FTerminateThread;
};

// What ffprobe says about a file (JSON), or null when it cannot read it.
inline nlohmann::json Probe(const std::string& APath, const std::string& AExtra = "") {
  const std::string command =
      "ffprobe -v error -print_format json -show_format -show_streams " + AExtra + " '" + APath + "' 2>/dev/null";
  const TCommandResult probe = RunCommand(command);
  if (probe.ExitCode != 0 || probe.Output.empty()) return nullptr;
  return nlohmann::json::parse(probe.Output, nullptr, false);
}

// The stream of AType ("video", "audio") in a probe, or null.
inline const nlohmann::json* StreamOf(const nlohmann::json& AProbe, const std::string& AType) {
  for (const auto& s : AProbe["streams"])
    if (s.value("codec_type", "") == AType) return &s;
  return nullptr;
}

inline double Number(const nlohmann::json& AValue) {
  return AValue.is_string() ? std::stod(AValue.get<std::string>()) : AValue.get<double>();
}

// A recording that plays: ffprobe reads it, it has video and sound, it
// lasts at least AMinSeconds and every frame of it decodes.
inline ::testing::AssertionResult PlayableRecording(const std::string& AFile, double AMinSeconds) {
  const nlohmann::json probe = Probe(AFile);
  if (probe.is_null()) return ::testing::AssertionFailure() << "ffprobe cannot read " << AFile;
  if (!StreamOf(probe, "video") || !StreamOf(probe, "audio"))
    return ::testing::AssertionFailure() << AFile << " lacks its video or its sound";
  const double duration = Number(probe["format"]["duration"]);
  if (duration < AMinSeconds)
    return ::testing::AssertionFailure() << AFile << " lasts " << duration << " s, less than " << AMinSeconds;
  const std::vector<uint8_t> errors = CommandBytes("ffmpeg -v error -i '" + AFile + "' -f null - 2>&1");
  if (!errors.empty())
    return ::testing::AssertionFailure() << "decoding " << AFile << ": " << std::string(errors.begin(), errors.end());
  return ::testing::AssertionSuccess();
}

// Packets of one stream in file order: presentation time and key flag.
struct TPacketInfo {
  double PtsTime;
  double DtsTime;
  bool Key;
};
inline std::vector<TPacketInfo> PacketsOf(const std::string& APath, const char* ASelect) {
  const nlohmann::json probe =
      Probe(APath, std::string("-select_streams ") + ASelect + " -show_entries packet=pts_time,dts_time,flags");
  std::vector<TPacketInfo> packets;
  if (probe.is_null()) return packets;
  for (const auto& p : probe["packets"])
    packets.push_back({p.contains("pts_time") ? Number(p["pts_time"]) : -1,
                       p.contains("dts_time") ? Number(p["dts_time"]) : -1,
                       p.value("flags", "").find('K') != std::string::npos});
  return packets;
}

// Collects the logger's lines (the engine's and FFmpeg's) while alive.
class TLogLines {
public:
  explicit TLogLines(TLogLevel ALevel = llVerbose) {
    TRIZurora* log = CurrentLogger();
    FOldLevel = log->LogLevel();
    log->SetSynchronous(true);
    log->SetTriggerEventInMainThread(false);
    log->SetLogLevel(ALevel);
    log->SetOnLog([this](const TObjectBase*, uint32_t, TLogLevel ALevel, const std::string& ALine) {
      {
        std::lock_guard<std::mutex> guard(FLock);
        FLines.push_back({ALevel, ALine});
      }
      if (OnLine) OnLine(ALine);
    });
  }
  // Called with each line on the logging thread (set before the run).
  std::function<void(const std::string&)> OnLine;
  ~TLogLines() {
    CurrentLogger()->SetOnLog(nullptr);
    CurrentLogger()->SetLogLevel(FOldLevel);
  }
  // Lines that contain AText (at ALevel when given).
  int Count(const std::string& AText, int ALevel = -1) {
    std::lock_guard<std::mutex> guard(FLock);
    int n = 0;
    for (const auto& [level, line] : FLines)
      if (line.find(AText) != std::string::npos && (ALevel < 0 || level == ALevel)) n++;
    return n;
  }
  bool Contains(const std::string& AText, int ALevel = -1) { return Count(AText, ALevel) > 0; }
  std::string All() {
    std::lock_guard<std::mutex> guard(FLock);
    std::string text;
    for (const auto& entry : FLines) text += entry.second + "\n";
    return text;
  }

private:
  std::mutex FLock;
  std::vector<std::pair<TLogLevel, std::string>> FLines;
  TLogLevel FOldLevel = llInfo;
};

class RunTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_TRUE(FFLoader().Load(EncoderLibraries)) << FFLoader().LastErrMsg(); }
  void SetUp() override {
    char folder[] = "/tmp/tamblor-run-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    FDir = folder;
    NewTask();
  }
  void TearDown() override {
    FTask.reset();
    std::filesystem::remove_all(FDir);
  }

  void NewTask() {
    FTask = std::make_unique<TRunTask>();
    FTask->BuildOptionTable();
    FReports = std::make_unique<TReports>();
    FReports->Attach(*FTask);
  }

  // Opens an input or output as the encoder component does; the result or
  // -1 with the raised text appended to FLastErrMsg.
  int Open(TCustomFFmpeg& ATask, bool AInput, const std::string& AArgs, const std::string& AName) {
    TFileOptions options;
    options.init(ATask);
    int ret;
    try {
      ret = AInput ? ATask.OpenInputFile(options, AArgs, AName, "") : ATask.OpenOutputFile(options, AArgs, AName, "");
    } catch (const FFmpegException& e) {
      ret = -1;
      ATask.FLastErrMsg += e.what();
    }
    options.uninit(ATask);
    return ret;
  }
  void OpenInput(const std::string& AArgs, const std::string& AName) {
    ASSERT_GE(Open(*FTask, true, AArgs, AName), 0) << FTask->FLastErrMsg;
  }
  void OpenOutput(const std::string& AArgs, const std::string& AName) {
    ASSERT_GE(Open(*FTask, false, AArgs, AName), 0) << FTask->FLastErrMsg;
  }
  // Runs the task on its worker and waits for its termination.
  void RunToEnd(int ATimeoutMs = 120000) {
    FTask->StartConvert(true);
    ASSERT_TRUE(FReports->WaitTerminated(ATimeoutMs)) << "the run did not end";
    FTask->Stop(true);
  }
  void ExpectCompleted() {
    EXPECT_TRUE(FTask->Finished());
    EXPECT_FALSE(FTask->FatalException()) << FTask->FatalMessage();
    EXPECT_EQ(FReports->Terminations(), 1);
  }

  std::string Path(const std::string& AName) const { return FDir + "/" + AName; }
  static bool Exists(const std::string& APath) {
    struct stat info;
    return stat(APath.c_str(), &info) == 0;
  }

  std::string FDir;
  std::unique_ptr<TRunTask> FTask;
  std::unique_ptr<TReports> FReports;
};

}  // namespace run_test
