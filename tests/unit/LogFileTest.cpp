// The logger's log file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include "tests/support/TestSupport.h"
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/unit/LogCollector.h"

namespace fs = std::filesystem;

namespace {


// Lines that do not fit the logger's layout are kept as they stand, so text the test wrote itself
// and the continuation of a multi-line message show up beside the parsed texts.
std::vector<std::string> TextsOfFile(const fs::path& APath) {
  std::vector<std::string> texts;
  std::istringstream in(ReadAll(APath));
  std::string line;
  while (std::getline(in, line)) {
    const TLineParts parts = SplitLine(line);
    texts.push_back(parts.Valid ? parts.Text : line);
  }
  return texts;
}

// True when another open file description can take the exclusive lock.
bool CanLockExclusively(const fs::path& APath) {
  // A flock lock belongs to the open file description, so this fresh open conflicts with a lock
  // held elsewhere in the same process. LOCK_NB turns that conflict into an immediate failure
  // instead of a wait, and closing the handle gives up the probe's own lock.
  const int handle = ::open(APath.c_str(), O_RDONLY | O_CLOEXEC);
  if (handle < 0) return false;
  const bool locked = ::flock(handle, LOCK_EX | LOCK_NB) == 0;
  ::close(handle);
  return locked;
}

}  // namespace

TEST_F(LoggerTest, LogFileGetsEveryLineAppended) {
  TTempFolder folder("logfile");
  const fs::path file = folder.Path() / "tamblor.log";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // logger opens the file. Finding it later proves that opening appends.
  std::ofstream(file) << "earlier\n";

  FLogger->SetOnLog(nullptr);
  FLogger->SetLogFile(file.string());
  EXPECT_TRUE(FLogger->Skip());  // a name alone is not enough
  FLogger->SetLogToFile(true);
  EXPECT_FALSE(FLogger->Skip());
  FLogger->Log(nullptr, llInfo, "first");
  ff::av_log(nullptr, AV_LOG_WARNING, "second\n");
  // One call yields two file lines. The second, "lines", has no time or thread prefix, so
  // TextsOfFile returns it raw.
  FLogger->Log(nullptr, llInfo, std::string("two\r\nlines"));
  ASSERT_TRUE(FLogger->Flush());
  const std::string content = ReadAll(file);
  EXPECT_EQ(content.back(), '\n');
  EXPECT_EQ(content.find('\r'), std::string::npos);
  EXPECT_EQ(TextsOfFile(file), (std::vector<std::string>{"earlier", "first", "second", "two", "lines"}));

  // Held exclusively while open.
  EXPECT_FALSE(CanLockExclusively(file));

  // Clearing the open file truncates it; lines go on at its start.
  FLogger->ClearLogFile();
  EXPECT_EQ(fs::file_size(file), 0u);
  FLogger->Log(nullptr, llInfo, "third");
  ASSERT_TRUE(FLogger->Flush());
  // If writing had gone on at the old offset, the file would now begin with a run of zero bytes
  // and this comparison would fail.
  EXPECT_EQ(TextsOfFile(file), std::vector<std::string>{"third"});

  // Switched off, the file is closed; clearing it then deletes it.
  FLogger->SetLogToFile(false);
  EXPECT_TRUE(CanLockExclusively(file));
  FLogger->ClearLogFile();
  EXPECT_FALSE(fs::exists(file));
  FLogger->ClearLogFile();  // nothing to delete: no error
}

TEST_F(LoggerTest, UnusableLogFileSwitchesFileLoggingOffAndSaysSo) {
  TTempFolder folder("logfile-bad");
  const fs::path locked = folder.Path() / "locked.log";
  std::ofstream(locked) << "";
  // This second description stands in for another process: its lock conflicts with the logger's
  // own open just the same.
  const int holder = ::open(locked.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);

  const struct {
    fs::path File;
    std::string Reason;
  } cases[] = {
      {folder.Path() / "missing" / "x.log", "No such file or directory"},
      {locked, "It is locked by another process."},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> shown;
    SetInformationHandler(
        [&](const std::string& ACaption, const std::string& AText) { shown.emplace_back(ACaption, AText); });
    FCollector.Clear();
    FLogger->SetLogFile(c.File.string());
    FLogger->SetLogToFile(true);
    FLogger->Log(nullptr, llInfo, "still delivered");
    EXPECT_EQ(DeliveredTexts(), std::vector<std::string>{"still delivered"}) << c.File;
    // The handler refers to this iteration's list, so it is removed before the list goes away, and
    // before the assertion below can leave the test early.
    SetInformationHandler(nullptr);
    ASSERT_EQ(shown.size(), 1u) << c.File;
    EXPECT_EQ(shown[0].first, "Information");
    EXPECT_EQ(shown[0].second, "Cannot open file \"" + c.File.string() + "\". " + c.Reason);
    // The failed open has turned the switch off, which is why each case turns it on again.
    EXPECT_FALSE(FLogger->LogToFile());
  }
  ::close(holder);
  // The refused file must not have received the line.
  EXPECT_EQ(fs::file_size(locked), 0u);
}
