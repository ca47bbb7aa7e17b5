// The read watchdog on an open that blocks: a local TCP server accepts the
// connection (through its backlog) and never sends a byte, so probing waits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "OpeningTestSupport.h"
#include "OptionTestSupport.h"

using namespace opening_test;
using namespace std::chrono_literals;

namespace {

class TSilentServer {
public:
  TSilentServer() {
    FSocket = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (FSocket >= 0 && bind(FSocket, reinterpret_cast<sockaddr*>(&address), length) == 0 && listen(FSocket, 4) == 0 &&
        getsockname(FSocket, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      FUrl = "tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }
  ~TSilentServer() {
    if (FSocket >= 0) close(FSocket);
  }
  const std::string& Url() const { return FUrl; }

private:
  int FSocket = -1;
  std::string FUrl;
};

class ReadWatchdog : public FilesTest {
protected:
  // Opens the server's URL on another thread; returns its result, or ends
  // the open through FBroken when it has not returned within ALimit.
  struct TBlockedOpen {
    std::future<TOpenResult> result;
    std::chrono::steady_clock::time_point start;
  };
  TBlockedOpen Start() {
    TBlockedOpen open;
    open.start = std::chrono::steady_clock::now();
    open.result = std::async(std::launch::async, [this] { return OpenInput("", FServer.Url()); });
    return open;
  }
  bool EndsWithin(TBlockedOpen& AOpen, std::chrono::milliseconds ALimit) {
    if (AOpen.result.wait_for(ALimit) == std::future_status::ready) return true;
    FTask->FBroken = true;  // never leave the thread blocked
    AOpen.result.wait();
    return false;
  }
  TSilentServer FServer;
};

}  // namespace

TEST_F(ReadWatchdog, AbortsABlockedOpenAfterTheTimeout) {
  ASSERT_FALSE(FServer.Url().empty());
  option_test::TLogCapture log;
  FTask->FReadTimeout = 300;
  TBlockedOpen open = Start();
  ASSERT_TRUE(EndsWithin(open, 20s)) << "the open never timed out";
  const auto elapsed = std::chrono::steady_clock::now() - open.start;
  const TOpenResult r = open.result.get();
  EXPECT_EQ(r.ret, AVERROR_EXIT);
  EXPECT_EQ(FTask->FLastErrMsg, FServer.Url() + ": " + ErrorText(AVERROR_EXIT));
  EXPECT_GE(elapsed, 300ms);
  EXPECT_TRUE(FTask->Finput_files.empty());
  EXPECT_EQ(FTask->FLastRead, INT64_MAX);  // no read in progress any more
  if (log.Works()) {
    EXPECT_TRUE(log.Contains("connecting/reading timeout", llInfo));
  }
}

TEST_F(ReadWatchdog, CancelAbortsAtOnce) {
  ASSERT_FALSE(FServer.Url().empty());
  option_test::TLogCapture log;
  FTask->FReadTimeout = 600000;
  TBlockedOpen open = Start();
  // Cancel until it takes: the open may not have started its clock yet.
  bool ended = false;
  for (int i = 0; i < 100 && !ended; i++) {
    std::this_thread::sleep_for(100ms);
    FTask->FLastRead = 0;
    ended = open.result.wait_for(0ms) == std::future_status::ready;
  }
  ASSERT_TRUE(EndsWithin(open, 5s)) << "the cancel was not seen";
  EXPECT_EQ(open.result.get().ret, AVERROR_EXIT);
  if (log.Works()) {
    EXPECT_TRUE(log.Contains("connecting/reading canceled", llInfo));
  }
}

TEST_F(ReadWatchdog, NoTimeoutNeverAbortsButAStopDoes) {
  ASSERT_FALSE(FServer.Url().empty());
  option_test::TLogCapture log;
  FTask->FReadTimeout = 0;
  TBlockedOpen open = Start();
  EXPECT_EQ(open.result.wait_for(1500ms), std::future_status::timeout);
  // Without a timeout, even a cancelled clock does not abort.
  FTask->FLastRead = 0;
  EXPECT_EQ(open.result.wait_for(500ms), std::future_status::timeout);
  FTask->FBroken = true;
  ASSERT_EQ(open.result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(open.result.get().ret, AVERROR_EXIT);
  if (log.Works()) {
    EXPECT_TRUE(log.Contains("reading/writing broken", llInfo));
  }
}
