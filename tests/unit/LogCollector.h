// Test support for the logger: a handler that collects delivered lines, a
// parser for the line layout and a fixture that gives each test a fresh
// current logger with FFmpeg loaded and the settings at their defaults.
#pragma once

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/MainThread.h"
#include "foundation/binding/FFEntries.h"
#include "foundation/binding/FFLoader.h"
#include "foundation/logger/Logger.h"

struct TCaughtLine {
  const TObjectBase* Sender = nullptr;
  uint32_t ThreadID = 0;
  TLogLevel Level = llQuiet;
  std::string Line;
  bool OnMainThread = false;
  uint32_t HandlerThread = 0;  // where the handler ran
};

// "hh:nn:ss.zzz [tid]* <reporter>[Level] <text>", taken apart.
struct TLineParts {
  bool Valid = false;
  std::string Time;
  uint32_t ThreadID = 0;
  bool MainThread = false;
  std::string Reporter;
  std::string Level;
  std::string Text;
};

inline uint32_t KernelThreadID() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

inline TLineParts SplitLine(const std::string& ALine) {
  TLineParts parts;
  if (ALine.size() < 24 || ALine[12] != ' ' || ALine[13] != '[' || ALine[22] != ']') return parts;
  for (size_t i : {0, 1, 3, 4, 6, 7, 9, 10, 11})
    if (!std::isdigit(static_cast<unsigned char>(ALine[i]))) return parts;
  if (ALine[2] != ':' || ALine[5] != ':' || ALine[8] != '.') return parts;
  parts.Time = ALine.substr(0, 12);
  const std::string hex = ALine.substr(14, 8);
  if (hex.find_first_not_of("0123456789abcdef") != std::string::npos) return parts;
  parts.ThreadID = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
  size_t pos = 23;
  parts.MainThread = ALine[pos] == '*';
  if (parts.MainThread) ++pos;
  if (ALine[pos] != ' ') return parts;
  ++pos;
  // The level tag is the first "[<level name>] " after the reporter.
  size_t best = std::string::npos;
  std::string level;
  for (int l = llQuiet; l <= llTrace; ++l) {
    const std::string tag = std::string("[") + LogLevelName(static_cast<TLogLevel>(l)) + "] ";
    const size_t at = ALine.find(tag, pos);
    if (at < best) {
      best = at;
      level = LogLevelName(static_cast<TLogLevel>(l));
    }
  }
  if (best == std::string::npos) return parts;
  parts.Reporter = ALine.substr(pos, best - pos);
  parts.Level = level;
  parts.Text = ALine.substr(best + level.size() + 3);
  parts.Valid = true;
  return parts;
}

class TLogCollector {
public:
  TLogEvent Handler() {
    return [this](const TObjectBase* ASender, uint32_t AThreadID, TLogLevel ALevel, const std::string& ALine) {
      std::lock_guard<std::mutex> guard(FLock);
      FLines.push_back({ASender, AThreadID, ALevel, ALine, IsMainThread(), KernelThreadID()});
      FChanged.notify_all();
    };
  }
  std::vector<TCaughtLine> Lines() {
    std::lock_guard<std::mutex> guard(FLock);
    return FLines;
  }
  // The texts of the delivered lines (after the level tag).
  std::vector<std::string> Texts() {
    std::vector<std::string> texts;
    for (const TCaughtLine& line : Lines()) {
      const TLineParts parts = SplitLine(line.Line);
      texts.push_back(parts.Valid ? parts.Text : "<unparsable> " + line.Line);
    }
    return texts;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(FLock);
    FLines.clear();
  }
  // For deliveries that need no help from the waiting thread.
  bool WaitFor(size_t ACount, int ATimeoutMs = 5000) {
    std::unique_lock<std::mutex> lock(FLock);
    return FChanged.wait_for(lock, std::chrono::milliseconds(ATimeoutMs), [&] { return FLines.size() >= ACount; });
  }

private:
  std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<TCaughtLine> FLines;
};

class LoggerTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(FFLoader().Load(EncoderLibraries)) << FFLoader().LastErrMsg();
    FLogger = std::make_unique<TRIZurora>("Log1");
    ASSERT_EQ(CurrentLogger(), FLogger.get());
    ResetSettings();
    FLogger->SetTriggerEventInMainThread(false);
    FLogger->SetOnLog(FCollector.Handler());
    // Ends whatever an earlier test in this process left as the last
    // FFmpeg line of this thread, so repeat counting starts afresh.
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ff::av_log(nullptr, AV_LOG_INFO, "--- %s\n", name.c_str());
    ASSERT_TRUE(FLogger->Flush());
    FCollector.Clear();
  }
  void TearDown() override {
    FLogger->Flush();
    FLogger->SetOnLog(nullptr);
    ResetSettings();
    SetInformationHandler(nullptr);
    FLogger.reset();
  }
  void ResetSettings() {
    FLogger->SetActive(true);
    FLogger->SetLogLevel(llInfo);
    FLogger->SetLogFlags(LogSkipRepeated | LogPrintLevel);
    FLogger->SetSynchronous(false);
    FLogger->SetLogToFile(false);
    FLogger->SetLogFile("");
  }
  // Every line logged so far, once delivered.
  std::vector<std::string> DeliveredTexts() {
    EXPECT_TRUE(FLogger->Flush());
    return FCollector.Texts();
  }

  std::unique_ptr<TRIZurora> FLogger;
  TLogCollector FCollector;
};
