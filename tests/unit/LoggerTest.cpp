// The logger's engine messages, settings and delivery.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <future>
#include <latch>
#include <regex>
#include <stdexcept>
#include <thread>

#include "foundation/EngineError.h"
#include "tests/unit/LogCollector.h"

namespace {

// A sender with an instance name: its lines are expected to carry "[TTestComponent.Comp1]", class
// and name joined by a dot.
class TTestComponent : public TFFBaseComponent {
public:
  using TFFBaseComponent::TFFBaseComponent;
  std::string ClassName() const override { return "TTestComponent"; }
};

// A sender without an instance name, for which the reporter is the bare class name in brackets.
class TPlainSender : public TObjectBase {
public:
  std::string ClassName() const override { return "TPlainSender"; }
};

// Gives the thread number as the line prints it, in lower case and padded with zeros to eight
// digits: 4242 becomes "00001092".
std::string Hex8(uint32_t AValue) {
  char text[16];
  std::snprintf(text, sizeof text, "%.8x", AValue);
  return text;
}

// Relies on the fixed positions of "hh:nn:ss.zzz" and drops the milliseconds: "01:02:03.500" gives
// 3600 + 120 + 3 = 3723.
int SecondsOfDay(const std::string& ATime) {
  return std::stoi(ATime.substr(0, 2)) * 3600 + std::stoi(ATime.substr(3, 2)) * 60 + std::stoi(ATime.substr(6, 2));
}

}  // namespace

TEST_F(LoggerTest, LineReadsTimeThreadSenderLevelAndText) {
  TTestComponent component("Comp1");
  TPlainSender plain;
  uint32_t worker = 0;
  FLogger->Log(&component, llInfo, "hello %d", 42);
  // Joining at once fixes the order of the lines, so the worker's is lines[1], and makes its
  // thread number readable here without a lock.
  std::thread([&] {
    worker = KernelThreadID();
    FLogger->Log(&plain, llWarning, std::string("from a worker"));
  }).join();
  FLogger->Log(nullptr, llError, "no sender");
  // Flushed before the flags change, so the first three lines keep their level tag whether the
  // text is built on logging or on delivery.
  ASSERT_TRUE(FLogger->Flush());
  FLogger->SetLogFlags(LogSkipRepeated);  // no level names
  FLogger->Log(&component, llInfo, "without level");
  ASSERT_TRUE(FLogger->Flush());

  const std::vector<TCaughtLine> lines = FCollector.Lines();
  ASSERT_EQ(lines.size(), 4u);
  const std::string mainId = Hex8(KernelThreadID());
  // The pattern ends with the space before the thread number. In the expectations below, the
  // asterisk after the bracket marks the main thread, so the worker's line must lack it.
  const std::string time = R"(\d\d:\d\d:\d\d\.\d\d\d )";
  EXPECT_TRUE(std::regex_match(
      lines[0].Line, std::regex(time + "\\[" + mainId + "\\]\\* \\[TTestComponent\\.Comp1\\] \\[Info\\] hello 42")))
      << lines[0].Line;
  EXPECT_TRUE(std::regex_match(
      lines[1].Line, std::regex(time + "\\[" + Hex8(worker) + "\\] \\[TPlainSender\\] \\[Warning\\] from a worker")))
      << lines[1].Line;
  EXPECT_TRUE(std::regex_match(lines[2].Line, std::regex(time + "\\[" + mainId + "\\]\\* \\[Error\\] no sender")))
      << lines[2].Line;
  EXPECT_TRUE(std::regex_match(lines[3].Line,
                               std::regex(time + "\\[" + mainId + "\\]\\* \\[TTestComponent\\.Comp1\\] without level")))
      << lines[3].Line;

  // The handler gets the sender's own address, not just its printed name. Both senders are locals
  // of the test and outlive the flushes above.
  EXPECT_EQ(lines[0].Sender, &component);
  EXPECT_EQ(lines[0].ThreadID, KernelThreadID());
  EXPECT_EQ(lines[0].Level, llInfo);
  EXPECT_EQ(lines[1].Sender, &plain);
  EXPECT_EQ(lines[1].ThreadID, worker);
  EXPECT_EQ(lines[1].Level, llWarning);
  EXPECT_EQ(lines[2].Sender, nullptr);

  // Local time of logging.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const int nowSeconds = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  // Adding a day before the remainder keeps the age right across midnight: logged at 23:59:59
  // (86399) and read at 00:00:01 (1), it is (1 - 86399 + 86400) % 86400 = 2.
  const int age = (nowSeconds - SecondsOfDay(lines[0].Line) + 86400) % 86400;
  EXPECT_LE(age, 5) << lines[0].Line;
}

TEST_F(LoggerTest, LineBreaksBecomeLineFeedsAndTextIsDeliveredWhole) {
  // Covers a pair, a lone carriage return and a lone line feed. The pair must give one line feed,
  // not two, and the tab must pass unchanged.
  FLogger->Log(nullptr, llInfo, std::string("x\r\ny\rz\nw\tv"));
  // The long text goes once through the plain string call and once through the formatting call, so
  // a fixed buffer on either path would show up as a cut line.
  const std::string longText(5000, 'L');
  FLogger->Log(nullptr, llInfo, longText);
  FLogger->Log(nullptr, llInfo, "%s|%s", longText.c_str(), "end");
  EXPECT_EQ(DeliveredTexts(), (std::vector<std::string>{"x\ny\nz\nw\tv", longText, longText + "|end"}));
}

TEST_F(LoggerTest, OptLogLevelTakesWordsAndFFmpegLevels) {
  // Words match in any case. Numbers between two levels go towards zero, so 7 and -7 both give
  // llPanic, and numbers beyond the ends are clamped: -100 gives llQuiet and 1000 gives llTrace.
  const struct {
    const char* Text;
    TLogLevel Expected;
  } cases[] = {
      {"verbose", llVerbose}, {"VERBOSE", llVerbose}, {"Verbose", llVerbose}, {"quiet", llQuiet}, {"PANIC", llPanic},
      {"fatal", llFatal},     {"error", llError},     {"Warning", llWarning}, {"info", llInfo},   {"debug", llDebug},
      {"trace", llTrace},     {"24", llWarning},      {"-8", llQuiet},        {"60", llTrace},    {"0", llPanic},
      {"7", llPanic},         {"-7", llPanic},        {"-100", llQuiet},      {"+40", llVerbose}, {"1000", llTrace},
  };
  for (const auto& c : cases) {
    // Starts from a level other than the expected one, so a call that changed nothing could not
    // pass.
    FLogger->SetLogLevel(c.Expected == llInfo ? llDebug : llInfo);
    FLogger->OptLogLevel(c.Text);
    EXPECT_EQ(FLogger->LogLevel(), c.Expected) << c.Text;
    // The level reaches FFmpeg too.
    EXPECT_EQ(ff::av_log_get_level(), LogLevelToAV(c.Expected)) << c.Text;
  }

  FLogger->SetLogLevel(llError);
  // The whole text must be a number: surrounding spaces, trailing letters, a hexadecimal prefix,
  // an empty text and a value too large for an integer are all refused with the same message.
  for (const char* bad : {"loud", "", "12abc", " 24", "24 ", "0x10", "99999999999", "in fo"}) {
    try {
      FLogger->OptLogLevel(bad);
      ADD_FAILURE() << "accepted '" << bad << "'";
    } catch (const TEngineError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("'") + bad + "' is not a valid integer value");
    }
    // A refused text leaves the previous level in force.
    EXPECT_EQ(FLogger->LogLevel(), llError) << bad;
  }
}

TEST_F(LoggerTest, NothingIsQueuedWhileThereIsNowhereToDeliver) {
  FLogger->SetOnLog(nullptr);
  EXPECT_TRUE(FLogger->Skip());
  FLogger->Log(nullptr, llError, "engine, skipped");
  ff::av_log(nullptr, AV_LOG_ERROR, "ffmpeg, skipped\n");
  // This piece has no line feed. If it were kept while lines are skipped, it could turn up later
  // in front of the text of the next FFmpeg line.
  ff::av_log(nullptr, AV_LOG_ERROR, "partial, skipped");

  // Inactive: nothing either, even with a handler.
  FLogger->SetOnLog(FCollector.Handler());
  // A handler alone is enough to end skipping, as the file is off here; the next step shows that
  // an inactive logger skips regardless.
  EXPECT_FALSE(FLogger->Skip());
  FLogger->SetActive(false);
  EXPECT_TRUE(FLogger->Skip());
  FLogger->Log(nullptr, llError, "inactive, skipped");
  ff::av_log(nullptr, AV_LOG_ERROR, "inactive ffmpeg, skipped\n");
  FLogger->SetActive(true);

  // Had anything been queued, the handler would receive it now.
  FLogger->Log(nullptr, llError, "delivered");
  ff::av_log(nullptr, AV_LOG_ERROR, "ffmpeg delivered\n");
  EXPECT_EQ(DeliveredTexts(), (std::vector<std::string>{"delivered", "ffmpeg delivered"}));
}

TEST_F(LoggerTest, OnlyTheNewest127LinesSurviveAStalledDelivery) {
  // The two promises hold delivery at a known point: the first reports that the handler has the
  // stalled line in hand, the second lets it go on.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  TLogEvent collect = FCollector.Handler();
  FLogger->SetOnLog([&, collect](const TObjectBase* s, uint32_t t, TLogLevel l, const std::string& line) {
    // Just one line may contain this word, since setting the promise a second time would throw.
    if (line.find("stall") != std::string::npos) {
      entered.set_value();
      released.wait();
    }
    collect(s, t, l, line);
  });
  FLogger->Log(nullptr, llInfo, "stall");
  // Without this wait the stalled line could still be in the queue when the flood starts, and
  // would then be pushed out as the oldest entry.
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  for (int i = 0; i < 200; ++i) FLogger->Log(nullptr, llInfo, "line %d", i);
  release.set_value();

  std::vector<std::string> expected{"stall"};
  for (int i = 200 - 127; i < 200; ++i) expected.push_back("line " + std::to_string(i));
  EXPECT_EQ(DeliveredTexts(), expected);
}

TEST_F(LoggerTest, LinesOfConcurrentThreadsKeepTheirOrderAndNoneIsLost) {
  // 120 lines: fewer than the queue holds, so none may be dropped.
  constexpr int kThreads = 4;
  constexpr int kLines = 30;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Holds each thread until all four are running, so that their calls really overlap.
      start.arrive_and_wait();
      for (int i = 0; i < kLines; ++i) {
        if (i % 2) {
          FLogger->Log(nullptr, llInfo, "t%d line %d", t, i);
        } else {
          ff::av_log(nullptr, AV_LOG_INFO, "t%d ", t);
          ff::av_log(nullptr, AV_LOG_INFO, "line %d\n", i);
        }
      }
    });
  for (std::thread& thread : threads) thread.join();
  const std::vector<std::string> texts = DeliveredTexts();
  EXPECT_EQ(texts.size(), static_cast<size_t>(kThreads * kLines));
  // Lines of different threads may mix in any way, so the order is checked for each thread by
  // itself. The space after the number in the prefix keeps one thread's number from matching the
  // start of a longer one.
  for (int t = 0; t < kThreads; ++t) {
    std::vector<std::string> own;
    for (const std::string& text : texts)
      if (text.rfind("t" + std::to_string(t) + " ", 0) == 0) own.push_back(text);
    std::vector<std::string> expected;
    for (int i = 0; i < kLines; ++i) expected.push_back("t" + std::to_string(t) + " line " + std::to_string(i));
    EXPECT_EQ(own, expected);
  }
}

TEST_F(LoggerTest, OnLogRunsOnTheMainThreadWhileItPumps) {
  FLogger->SetTriggerEventInMainThread(true);
  // Atomic because a handler called at the wrong time could be running on another thread while the
  // main thread changes the flag.
  std::atomic<bool> pumping{false};
  std::atomic<bool> ranOutsidePump{false};
  TLogEvent collect = FCollector.Handler();
  FLogger->SetOnLog([&, collect](const TObjectBase* s, uint32_t t, TLogLevel l, const std::string& line) {
    if (!pumping) ranOutsidePump = true;
    collect(s, t, l, line);
  });

  uint32_t worker = 0;
  // The join comes before any pumping, so a Log call that waited for the main thread would hang
  // here. It also puts the worker's two lines ahead of the main thread's.
  std::thread([&] {
    worker = KernelThreadID();
    FLogger->Log(nullptr, llInfo, "from a worker");  // returns without waiting for the main thread
    ff::av_log(nullptr, AV_LOG_INFO, "ffmpeg from a worker\n");
  }).join();
  FLogger->Log(nullptr, llInfo, "from main");

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (FCollector.Lines().size() < 3 && std::chrono::steady_clock::now() < deadline) {
    // Raised just around the pump, so a handler that runs at any other moment is recorded as
    // having run outside it.
    pumping = true;
    CheckSynchronize(50);
    pumping = false;
  }
  const std::vector<TCaughtLine> lines = FCollector.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_FALSE(ranOutsidePump);
  for (const TCaughtLine& line : lines) {
    EXPECT_TRUE(line.OnMainThread) << line.Line;
    EXPECT_EQ(line.HandlerThread, KernelThreadID());
  }
  EXPECT_EQ(lines[0].ThreadID, worker);
  EXPECT_EQ(lines[1].ThreadID, worker);
  EXPECT_EQ(lines[1].Sender, FLogger.get());  // FFmpeg's lines come from the logger
  EXPECT_EQ(lines[2].ThreadID, KernelThreadID());
}

TEST_F(LoggerTest, SynchronousDeliveryHappensOnTheLoggingThreadBeforeLogReturns) {
  // SetUp has switched off delivery through the main thread, so the handler is expected on the
  // worker itself.
  FLogger->SetSynchronous(true);
  size_t afterLog = 0;
  size_t afterAVLog = 0;
  uint32_t worker = 0;
  std::thread([&] {
    worker = KernelThreadID();
    FLogger->Log(nullptr, llInfo, "sync");
    // Counted straight after the call and without a flush, which shows that the line was delivered
    // before Log returned.
    afterLog = FCollector.Lines().size();
    ff::av_log(nullptr, AV_LOG_INFO, "sync ffmpeg\n");
    afterAVLog = FCollector.Lines().size();
  }).join();
  EXPECT_EQ(afterLog, 1u);
  EXPECT_EQ(afterAVLog, 2u);
  for (const TCaughtLine& line : FCollector.Lines()) EXPECT_EQ(line.HandlerThread, worker) << line.Line;
}

TEST_F(LoggerTest, AThrowingHandlerIsReportedAsInformationAndDeliveryGoesOn) {
  std::vector<std::pair<std::string, std::string>> shown;
  // Guards the list because the report may come from the thread that ran the handler rather than
  // from this one.
  std::mutex lock;
  SetInformationHandler([&](const std::string& ACaption, const std::string& AText) {
    std::lock_guard<std::mutex> guard(lock);
    shown.emplace_back(ACaption, AText);
  });
  TLogEvent collect = FCollector.Handler();
  FLogger->SetOnLog([collect](const TObjectBase* s, uint32_t t, TLogLevel l, const std::string& line) {
    // Thrown before the line is collected, so "bad" must be absent from the texts while "good",
    // logged after it, still arrives.
    if (line.find("bad") != std::string::npos) throw std::runtime_error("handler broke");
    collect(s, t, l, line);
  });
  FLogger->Log(nullptr, llInfo, "bad");
  FLogger->Log(nullptr, llInfo, "good");
  EXPECT_EQ(DeliveredTexts(), std::vector<std::string>{"good"});
  std::lock_guard<std::mutex> guard(lock);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].first, "Information");
  EXPECT_EQ(shown[0].second, "handler broke");
}

TEST_F(LoggerTest, HandlerOfADestroyedLoggerIsNeverCalled) {
  // The dispatch thread waits for the main thread with the line in hand
  // while the logger goes away.
  FLogger->SetTriggerEventInMainThread(true);
  std::promise<void> queued;
  std::atomic<bool> once{false};
  // The wake-up comes once a call for the main thread is queued. The exchange lets just the first
  // one set the promise, as a second set would throw.
  SetMainThreadWakeup([&] {
    if (!once.exchange(true)) queued.set_value();
  });
  FLogger->Log(nullptr, llInfo, "in hand");
  ASSERT_EQ(queued.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // Destroyed on the very thread the delivery is waiting for, so this must return without that
  // thread pumping.
  FLogger.reset();
  SetMainThreadWakeup(nullptr);
  // Runs whatever is still queued for the main thread until 50 ms pass without a call. A delivery
  // left behind by the logger would reach the collector here.
  while (CheckSynchronize(50)) {
  }
  EXPECT_TRUE(FCollector.Lines().empty());

  FLogger = std::make_unique<TRIZurora>("Log2");  // for TearDown
}

// Works without the fixture, so that no application logger exists when CurrentLogger is first
// asked and it has to supply its own.
TEST(LoggerInstances, ApplicationLoggerReplacesTheAutoCreatedOneUntilItGoes) {
  TRIZurora* autoCreated = CurrentLogger();
  autoCreated->SetOnLog([](const TObjectBase*, uint32_t, TLogLevel, const std::string&) {});
  {
    TRIZurora application("App");
    EXPECT_EQ(CurrentLogger(), &application);
    // The auto-created logger loses its handler as soon as an application logger takes over.
    EXPECT_FALSE(autoCreated->OnLog());
    // A further logger does not displace the first one. It is also destroyed first, as locals go
    // in reverse order.
    TRIZurora second("Second");
    EXPECT_EQ(CurrentLogger(), &application);
  }
  // The same object is current again, so it was kept alive while the application logger stood in
  // for it.
  EXPECT_EQ(CurrentLogger(), autoCreated);
}

// The main thread exits without pumping, so the waiting line can be printed only if the work done
// during exit finishes the delivery.
TEST(LoggerExit, ExitWhileADeliveryWaitsForTheMainThreadFinishesIt) {
  // This style runs the test program afresh for the child, so the child does not start as a fork
  // of a process that already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(30);  // a hang fails the test instead of stalling it
        TRIZurora* logger = CurrentLogger();
        logger->SetTriggerEventInMainThread(true);
        logger->SetOnLog([](const TObjectBase*, uint32_t, TLogLevel, const std::string& ALine) {
          // Written to the error stream because that is the output the exit test matches against
          // its pattern.
          std::fprintf(stderr, "delivered: %s\n", ALine.c_str());
        });
        std::promise<void> queued;
        std::atomic<bool> once{false};
        SetMainThreadWakeup([&] {
          if (!once.exchange(true)) queued.set_value();
        });
        logger->Log(nullptr, llInfo, "last words");
        queued.get_future().wait();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "delivered: .*\\[Info\\] last words");
}
