// Inputs read from a FIFO or a pipe whose writer keeps its end open and
// stops sending: a stop and the read watchdog must still end the wait, both
// while the input is opened and during the run. The writer here sends raw
// grey pictures, so that the frames that went through are known exactly.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "RunTestSupport.h"

using namespace run_test;
using namespace std::chrono_literals;

namespace {

constexpr int kWidth = 64;
constexpr int kHeight = 48;
const char* kRawInput = "-f rawvideo -s 64x48 -pix_fmt gray -r 10";

enum class TInputKind { Fifo, FifoUrl, Pipe };

const char* KindName(TInputKind AKind) {
  switch (AKind) {
    case TInputKind::Fifo:
      return "Fifo";
    case TInputKind::FifoUrl:
      return "FifoUrl";
    case TInputKind::Pipe:
      return "Pipe";
  }
  return "?";
}

// The writing end of the input: a FIFO in the scratch folder (named
// plainly or as a "file:" URL) or an anonymous pipe named "pipe:N".
class TWriter {
public:
  TWriter(TInputKind AKind, const std::string& AFolder) {
    if (AKind == TInputKind::Pipe) {
      int fds[2];
      if (pipe(fds) != 0) return;
      FReadEnd = fds[0];
      FFd = fds[1];
      FName = "pipe:" + std::to_string(FReadEnd);
    } else {
      FPath = AFolder + "/input.fifo";
      if (mkfifo(FPath.c_str(), 0600) != 0) return;
      FName = AKind == TInputKind::FifoUrl ? "file:" + FPath : FPath;
    }
  }
  ~TWriter() {
    Close();
    if (FReadEnd >= 0) close(FReadEnd);
    if (!FPath.empty()) unlink(FPath.c_str());
  }
  const std::string& Name() const { return FName; }

  // Becomes the FIFO's writer once its reader is there (a FIFO without a
  // reader cannot be opened for writing without waiting).
  bool Connect() {
    if (FFd >= 0) return true;
    for (int i = 0; i < 500 && FFd < 0; ++i) {
      FFd = open(FPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (FFd < 0) std::this_thread::sleep_for(10ms);
    }
    if (FFd < 0) return false;
    fcntl(FFd, F_SETFL, fcntl(FFd, F_GETFL) & ~O_NONBLOCK);
    return true;
  }
  bool SendFrames(int ACount) {
    const std::string picture(kWidth * kHeight, '\x80');
    for (int i = 0; i < ACount; ++i)
      if (write(FFd, picture.data(), picture.size()) != static_cast<ssize_t>(picture.size())) return false;
    return true;
  }
  // Lets a reader that still waits (the fault under test) see the end, so
  // that a failing test does not hang.
  void Close() {
    if (FFd < 0 && !FPath.empty()) FFd = open(FPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (FFd >= 0) close(FFd);
    FFd = -1;
  }

private:
  std::string FName;
  std::string FPath;
  int FFd = -1;
  int FReadEnd = -1;
};

class PipeInput : public RunTest, public ::testing::WithParamInterface<TInputKind> {};

// Only a hang exceeds it.
constexpr auto kBound = 20s;

}  // namespace

TEST_P(PipeInput, OpeningWithASilentWriterEndsOnTheWatchdogAndOnAStop) {
  for (const bool byStop : {false, true}) {
    SCOPED_TRACE(byStop ? "stop" : "watchdog");
    NewTask();
    TWriter writer(GetParam(), FDir);
    ASSERT_FALSE(writer.Name().empty());
    if (GetParam() == TInputKind::Pipe) {
      ASSERT_TRUE(writer.Connect());
    }
    FTask->FReadTimeout = byStop ? 0 : 300;
    // Without a format named, the open reads to find it.
    auto open = std::async(std::launch::async, [&] { return Open(*FTask, true, "", writer.Name()); });
    if (byStop) {
      EXPECT_EQ(open.wait_for(500ms), std::future_status::timeout) << "nothing to read, yet the open ended";
      FTask->FBroken = true;
    }
    const bool ended = open.wait_for(kBound) == std::future_status::ready;
    writer.Close();
    ASSERT_TRUE(ended) << "the open waited on";
    EXPECT_EQ(open.get(), AVERROR_EXIT) << FTask->FLastErrMsg;
    EXPECT_TRUE(FTask->Finput_files.empty());
  }
}

// The writer sends five pictures and then stays silent with its end open;
// when it closes instead, the input simply ends.
TEST_P(PipeInput, ARunWaitingForASilentWriterEndsAndKeepsWhatCame) {
  enum class TEnd { Stop, Watchdog, WriterCloses };
  for (const TEnd end : {TEnd::Stop, TEnd::Watchdog, TEnd::WriterCloses}) {
    SCOPED_TRACE(end == TEnd::Stop ? "stop" : end == TEnd::Watchdog ? "watchdog" : "writer closes");
    NewTask();
    TWriter writer(GetParam(), FDir);
    ASSERT_FALSE(writer.Name().empty());
    const std::string output = Path("out.nut");
    std::filesystem::remove(output);
    FTask->FReadTimeout = end == TEnd::Watchdog ? 1500 : 0;
    // An option of the file and pipe protocols is still taken.
    auto open = std::async(std::launch::async, [&] {
      return Open(*FTask, true, std::string(kRawInput) + " -blocksize 4096", writer.Name());
    });
    ASSERT_TRUE(writer.Connect());
    ASSERT_TRUE(writer.SendFrames(5));
    ASSERT_GE(open.get(), 0) << FTask->FLastErrMsg;
    OpenOutput("-c:v rawvideo", output);

    FTask->StartConvert(true);
    if (end == TEnd::WriterCloses) {
      writer.Close();
    } else {
      EXPECT_FALSE(FReports->WaitTerminated(500)) << "nothing more to read, yet the run ended";
      if (end == TEnd::Stop) FTask->Stop(false);
    }
    const bool ended = FReports->WaitTerminated(std::chrono::milliseconds(kBound).count());
    writer.Close();
    ASSERT_TRUE(ended) << "the run waited on";
    FTask->Stop(true);

    EXPECT_EQ(FTask->Finished(), end != TEnd::Stop) << FTask->FatalMessage();
    EXPECT_FALSE(FTask->FatalException()) << FTask->FatalMessage();
    EXPECT_EQ(PacketsOf(output, "v").size(), 5u);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, PipeInput, ::testing::Values(TInputKind::Fifo, TInputKind::FifoUrl, TInputKind::Pipe),
                         [](const auto& AInfo) { return KindName(AInfo.param); });
