// FFmpeg's messages through the logger: levels, partial lines, repeats,
// control bytes, long texts and the context prefix.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "foundation/logger/AVErrorLines.h"
#include "tests/unit/LogCollector.h"

namespace {

// True when AText is one or more "[name @ 0xhex] " groups; with AOnlyName
// set, exactly one group of that name.
bool IsContextPrefix(const std::string& AText, const std::string& AOnlyName) {
  // at marks the start of the next group and each pass consumes one whole group, so stray text
  // between or behind groups makes the following pass fail. An empty text never enters the loop,
  // leaves groups at 0 and is refused in both modes.
  size_t at = 0;
  int groups = 0;
  while (at < AText.size()) {
    if (AText[at] != '[') return false;
    const size_t close = AText.find("] ", at);
    const size_t sign = AText.find(" @ 0x", at);
    // Both searches start at this group's bracket, so sign > close means that the " @ 0x" found
    // belongs to a later group. sign == at + 1 is a group with an empty name.
    if (close == std::string::npos || sign == std::string::npos || sign > close || sign == at + 1) return false;
    if (!AOnlyName.empty() && AText.compare(at + 1, sign - at - 1, AOnlyName) != 0) return false;
    // " @ 0x" is five characters long. In "[NULL @ 0x1f] " sign is 5, hexStart 10 and close 12, so
    // the next group would start at 14.
    const size_t hexStart = sign + 5;
    if (hexStart == close) return false;
    for (size_t i = hexStart; i < close; ++i)
      if (!std::isxdigit(static_cast<unsigned char>(AText[i])) || std::isupper(static_cast<unsigned char>(AText[i])))
        return false;
    at = close + 2;
    ++groups;
  }
  // With a name given, two groups are refused even when both carry that name.
  return AOnlyName.empty() ? groups > 0 : groups == 1;
}

// FFmpeg reads the class of a logging context through the context's first member, so Class must
// stay first here and in TChildContext.
struct TParentContext {
  const AVClass* Class;
};
struct TChildContext {
  const AVClass* Class;
  TParentContext* Parent;
};

// The item names differ from the class names passed to MakeClass, so a prefix built from the wrong
// one of the two fails the comparison.
const char* ParentName(void*) { return "parentname"; }
const char* ChildName(void*) { return "childname"; }

// The value-initialized AVClass leaves the callbacks and options that are not set here null. An
// AParentOffset of 0 tells FFmpeg that the context has no parent pointer.
AVClass MakeClass(const char* AClassName, const char* (*AItemName)(void*), int AParentOffset) {
  AVClass avClass{};
  avClass.class_name = AClassName;
  avClass.item_name = AItemName;
  avClass.version = LIBAVUTIL_VERSION_INT;
  avClass.parent_log_context_offset = AParentOffset;
  return avClass;
}
const AVClass kParentClass = MakeClass("TParentContext", ParentName, 0);
// Parent follows Class in the struct, so its offset is never 0 and cannot be mistaken for "no
// parent".
const AVClass kChildClass = MakeClass("TChildContext", ChildName, offsetof(TChildContext, Parent));

// Lets threads take turns: Wait(n) returns once turn n has come.
class TTurns {
public:
  // The predicate is checked before sleeping, so a Pass that came first is not lost. The turn must
  // match exactly: a thread waiting for a turn that has already gone by would block for good.
  void Wait(int ATurn) {
    std::unique_lock<std::mutex> lock(FLock);
    FChanged.wait(lock, [&] { return FTurn == ATurn; });
  }
  void Pass(int ANext) {
    {
      // FTurn changes under the lock, so a waiter cannot miss the change between its check and its
      // sleep. The block ends before the notification, which lets a woken thread take the lock at
      // once.
      std::lock_guard<std::mutex> guard(FLock);
      FTurn = ANext;
    }
    FChanged.notify_all();
  }

private:
  std::mutex FLock;
  std::condition_variable FChanged;
  // Guarded by FLock. Starting at 0 lets the thread that waits for turn 0 go first.
  int FTurn = 0;
};

// Builds the expected group with %p, so the address is written in the platform's own form, the
// form IsContextPrefix also expects to begin with 0x.
std::string Prefix(const char* AName, const void* AContext) {
  char text[128];
  std::snprintf(text, sizeof text, "[%s @ %p] ", AName, AContext);
  return text;
}

}  // namespace

// The colour cases matter because AV_LOG_C shifts its value above the low eight bits: AV_LOG_INFO
// with colour 134 is 34304 + 32 = 34336. Compared unmasked with a threshold it would be dropped as
// far too detailed, and it would match no level name.
TEST_F(LoggerTest, LevelThresholdDropsWhatIsAboveIt) {
  const struct {
    TLogLevel Threshold;
    bool FromFFmpeg;
    int Level;          // FFmpeg level, or TLogLevel for engine messages
    const char* Shown;  // level name shown, or null when dropped
  } cases[] = {
      {llInfo, true, AV_LOG_DEBUG, nullptr},
      {llInfo, true, AV_LOG_VERBOSE, nullptr},
      {llInfo, true, AV_LOG_INFO, "Info"},
      {llInfo, true, AV_LOG_WARNING, "Warning"},
      {llInfo, true, AV_LOG_ERROR, "Error"},
      {llInfo, true, AV_LOG_INFO | AV_LOG_C(134), "Info"},  // a colour is no level
      {llInfo, true, AV_LOG_DEBUG | AV_LOG_C(134), nullptr},
      {llDebug, true, AV_LOG_DEBUG, "Debug"},
      {llDebug, true, AV_LOG_TRACE, nullptr},
      {llQuiet, true, AV_LOG_PANIC, nullptr},
      {llInfo, false, llDebug, nullptr},
      {llInfo, false, llVerbose, nullptr},
      {llInfo, false, llInfo, "Info"},
      {llError, false, llWarning, nullptr},
      {llError, false, llError, "Error"},
      {llTrace, false, llTrace, "Trace"},
  };
  int index = 0;
  for (const auto& c : cases) {
    FCollector.Clear();
    FLogger->SetLogLevel(c.Threshold);
    // The index makes each text unique, so a line left from an earlier case fails the text check
    // and no message equals the one before it.
    const std::string text = "case " + std::to_string(index++);
    if (c.FromFFmpeg)
      ff::av_log(nullptr, c.Level, "%s\n", text.c_str());
    else
      FLogger->Log(nullptr, static_cast<TLogLevel>(c.Level), text);
    // Without a completed flush an empty list would not prove that the message was dropped.
    ASSERT_TRUE(FLogger->Flush());
    const std::vector<TCaughtLine> lines = FCollector.Lines();
    if (!c.Shown) {
      EXPECT_TRUE(lines.empty()) << text;
      continue;
    }
    // An assertion that ends the test, because lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u) << text;
    const TLineParts parts = SplitLine(lines[0].Line);
    EXPECT_EQ(parts.Level, c.Shown) << lines[0].Line;
    EXPECT_EQ(parts.Text, text);
  }
}

TEST_F(LoggerTest, PartialWritesOfOneThreadMakeOneLine) {
  ff::av_log(nullptr, AV_LOG_INFO, "abc");
  // An empty write in the middle must neither end the line nor lose the "abc" already waiting.
  ff::av_log(nullptr, AV_LOG_INFO, "%s", "");
  ff::av_log(nullptr, AV_LOG_INFO, "def\n");
  // Several lines in one message: each is delivered at once, the rest waits.
  ff::av_log(nullptr, AV_LOG_INFO, "one\ntwo\r\nthr");
  // Completes the "thr" left over from the previous message, giving "three".
  ff::av_log(nullptr, AV_LOG_INFO, "ee\n");
  // With nothing waiting, a lone line break is still a line, the empty last entry below. The
  // carriage return of "two\r\n" belongs to the line ending and is not part of the text.
  ff::av_log(nullptr, AV_LOG_INFO, "\n");
  EXPECT_EQ(DeliveredTexts(), (std::vector<std::string>{"abcdef", "one", "two", "three", ""}));
}

// The turns force the order a1-, b1-, a2, b2. One buffer shared by both threads would deliver
// "a1-b1-a2" first. Since thread a ends its line in turn 2 and thread b in turn 3, the order of
// the two delivered lines is fixed as well.
TEST_F(LoggerTest, InterleavedPartialWritesOfTwoThreadsStaySeparate) {
  TTurns turns;
  std::thread a([&] {
    turns.Wait(0);
    ff::av_log(nullptr, AV_LOG_INFO, "a1-");
    turns.Pass(1);
    turns.Wait(2);
    ff::av_log(nullptr, AV_LOG_INFO, "a2\n");
    turns.Pass(3);
  });
  std::thread b([&] {
    turns.Wait(1);
    ff::av_log(nullptr, AV_LOG_INFO, "b1-");
    turns.Pass(2);
    turns.Wait(3);
    ff::av_log(nullptr, AV_LOG_INFO, "b2\n");
    turns.Pass(4);
  });
  a.join();
  b.join();
  EXPECT_EQ(DeliveredTexts(), (std::vector<std::string>{"a1-a2", "b1-b2"}));
}

// The first line is shown at once and the equal ones after it are counted, so four equal lines
// give the line and "(repeated 3 times)". A single repeat is shown as the plain line, without a
// count.
TEST_F(LoggerTest, RepeatedLinesAreCountedNotRepeated) {
  const struct {
    int Count;
    int Flags;
    std::vector<std::string> Expected;
  } cases[] = {
      {4, LogSkipRepeated | LogPrintLevel, {"same", "same (repeated 3 times)", "other"}},
      {3, LogSkipRepeated | LogPrintLevel, {"same", "same (repeated 2 times)", "other"}},
      {2, LogSkipRepeated | LogPrintLevel, {"same", "same", "other"}},
      {1, LogSkipRepeated | LogPrintLevel, {"same", "other"}},
      {3, LogPrintLevel, {"same", "same", "same", "other"}},
  };
  int index = 0;
  for (const auto& c : cases) {
    FLogger->SetLogFlags(c.Flags);
    FCollector.Clear();
    // Without a tag of its own, a case could continue the run of equal lines of the case before
    // it.
    const std::string tag = " #" + std::to_string(index++);
    for (int i = 0; i < c.Count; ++i) ff::av_log(nullptr, AV_LOG_INFO, "same%s\n", tag.c_str());
    // A different line ends the run, and the count is expected ahead of it.
    ff::av_log(nullptr, AV_LOG_INFO, "other%s\n", tag.c_str());
    std::vector<std::string> expected;
    for (std::string line : c.Expected) {
      // The tag was sent behind the first word, so it has to go in front of the count: "same
      // (repeated 3 times)" becomes "same #0 (repeated 3 times)", while "other" becomes "other
      // #0".
      const size_t space = line.find(' ');
      expected.push_back(space == std::string::npos ? line + tag : line.insert(space, tag));
    }
    EXPECT_EQ(DeliveredTexts(), expected) << "count " << c.Count << ", flags " << c.Flags;
  }

  // Another context, or an engine message, is never a repeat.
  FLogger->SetLogFlags(LogSkipRepeated | LogPrintLevel);
  FCollector.Clear();
  TParentContext context{&kParentClass};
  ff::av_log(nullptr, AV_LOG_INFO, "twin\n");
  ff::av_log(&context, AV_LOG_INFO, "twin\n");
  FLogger->Log(nullptr, llInfo, "engine twin");
  FLogger->Log(nullptr, llInfo, "engine twin");
  EXPECT_EQ(DeliveredTexts(), (std::vector<std::string>{"twin", "twin", "engine twin", "engine twin"}));
}

TEST_F(LoggerTest, ControlBytesShowAsQuestionMarksButLayoutBytesStay) {
  // The literal is cut after the escapes that a hex digit follows: in one piece, "\x07b" would be
  // read as a single longer escape.
  ff::av_log(nullptr, AV_LOG_INFO,
             "a\x07"
             "b\x1b"
             "c\x01"
             "d\x1f"
             "e\x0e"
             "f\tg\x08h\x0bi\x0cj\rk\n");
  // The carriage return inside the text arrives as a line feed, yet "j\nk" stays part of one
  // delivered line.
  EXPECT_EQ(DeliveredTexts(), std::vector<std::string>{"a?b?c?d?e?f\tg\x08h\x0bi\x0cj\nk"});
}

TEST_F(LoggerTest, LongFFmpegMessagesAreDeliveredWhole) {
  const struct {
    const char* Name;
    std::vector<std::string> Writes;
    std::vector<std::string> Expected;
  } cases[] = {
      {"one 5000-byte message", {std::string(5000, 'x') + "\n"}, {std::string(5000, 'x')}},
      {"partial writes outgrowing the inline text",
       {std::string(1500, 'y'), std::string(1500, 'y'), std::string(1500, 'y'), "\n"},
       {std::string(4500, 'y')}},
      {"a long line and a short one in one message",
       {std::string(3000, 'z') + "\nshort\n"},
       {std::string(3000, 'z'), "short"}},
      {"a long rest after a short line",
       {"short\n" + std::string(3000, 'w'), "!\n"},
       {"short", std::string(3000, 'w') + "!"}},
  };
  for (const auto& c : cases) {
    FCollector.Clear();
    // The text goes through "%s", so it is never read as a format. Each entry of Writes is one
    // call, which makes the third case's line wait over three calls until it is 4500 characters
    // long.
    for (const std::string& write : c.Writes) ff::av_log(nullptr, AV_LOG_INFO, "%s", write.c_str());
    EXPECT_EQ(DeliveredTexts(), c.Expected) << c.Name;
  }
}

TEST_F(LoggerTest, ContextPrefixNamesTheContextAndItsParent) {
  TParentContext parent{&kParentClass};
  TChildContext child{&kChildClass, &parent};
  // The class names a parent offset but the pointer there is null, so only the context's own group
  // is expected.
  TChildContext orphan{&kChildClass, nullptr};
  ff::av_log(&child, AV_LOG_WARNING, "from the child\n");
  ff::av_log(&orphan, AV_LOG_INFO, "from the orphan\n");
  ff::av_log(&parent, AV_LOG_INFO, "from the parent\n");
  ASSERT_TRUE(FLogger->Flush());
  const std::vector<TCaughtLine> lines = FCollector.Lines();
  ASSERT_EQ(lines.size(), 3u);
  const TLineParts childParts = SplitLine(lines[0].Line);
  // The parent's group comes first, each with its own address.
  EXPECT_EQ(childParts.Reporter, Prefix("parentname", &parent) + Prefix("childname", &child));
  EXPECT_EQ(childParts.Level, "Warning");
  EXPECT_EQ(childParts.Text, "from the child");
  EXPECT_EQ(SplitLine(lines[1].Line).Reporter, Prefix("childname", &orphan));
  EXPECT_EQ(SplitLine(lines[2].Line).Reporter, Prefix("parentname", &parent));
  for (const TCaughtLine& line : lines) EXPECT_EQ(line.Sender, FLogger.get());
}

TEST_F(LoggerTest, FFmpegsOwnMessagesArriveAsLinesWithTheirContext) {
  AVFormatContext* output = nullptr;
  // Neither a format nor a known extension is given, so FFmpeg fails and logs the error looked for
  // below.
  EXPECT_LT(ff::avformat_alloc_output_context2(&output, nullptr, nullptr, "out.unknownext"), 0);
  EXPECT_EQ(output, nullptr);
  // Opening a missing file logs only at debug level.
  AVFormatContext* input = nullptr;
  EXPECT_EQ(ff::avformat_open_input(&input, "/nonexistent/info.mp4", nullptr, nullptr), AVERROR(ENOENT));
  // The level changes between the two opens, and the two file names tell them apart: info.mp4 must
  // appear in no line, debug.mp4 in at least one.
  FLogger->SetLogLevel(llDebug);
  EXPECT_EQ(ff::avformat_open_input(&input, "/nonexistent/debug.mp4", nullptr, nullptr), AVERROR(ENOENT));
  EXPECT_EQ(input, nullptr);
  ASSERT_TRUE(FLogger->Flush());

  bool unableFound = false;
  bool debugFound = false;
  for (const TCaughtLine& line : FCollector.Lines()) {
    const TLineParts parts = SplitLine(line.Line);
    ASSERT_TRUE(parts.Valid) << line.Line;
    EXPECT_EQ(parts.Text.find("/nonexistent/info.mp4"), std::string::npos) << line.Line;
    if (parts.Text == "Unable to find a suitable output format for 'out.unknownext'") {
      unableFound = true;
      EXPECT_TRUE(IsContextPrefix(parts.Reporter, "NULL")) << line.Line;
      EXPECT_EQ(parts.Level, "Error");
      EXPECT_EQ(line.Level, llError);
      EXPECT_EQ(line.Sender, FLogger.get());
    }
    if (parts.Text.find("/nonexistent/debug.mp4") != std::string::npos) {
      debugFound = true;
      // Any names and any number of groups will do here, since the context lives only inside the
      // failed call and its address is unknown.
      EXPECT_TRUE(IsContextPrefix(parts.Reporter, "")) << line.Line;
      EXPECT_EQ(parts.Level, "Debug");
    }
  }
  // Without these flags the test would pass when no line matched at all.
  EXPECT_TRUE(unableFound);
  EXPECT_TRUE(debugFound);
}

TEST_F(LoggerTest, ErrorLinesOfTheThreadAreKeptForTheOperationWhateverTheLevel) {
  FLogger->SetLogLevel(llQuiet);  // nothing is delivered, the causes are still kept
  TAVErrorLines outer;
  ff::av_log(nullptr, AV_LOG_ERROR, "Cannot connect");
  ff::av_log(nullptr, AV_LOG_ERROR, " to the server: %s.\n", "refused");
  ff::av_log(nullptr, AV_LOG_WARNING, "only a warning\n");
  // Same text as the joined error above, at another level and with another line ending; it is
  // expected only once in outer.
  ff::av_log(nullptr, AV_LOG_FATAL, "Cannot connect to the server: refused.\r\n");  // said again
  std::thread other([] { ff::av_log(nullptr, AV_LOG_ERROR, "another thread's\n"); });
  other.join();
  {
    // While inner exists it collects the thread's errors itself: "inner" does not show up in
    // outer's text below.
    TAVErrorLines inner;
    ff::av_log(nullptr, AV_LOG_PANIC, "inner\n");
    EXPECT_EQ(inner.Text(), "inner");
  }
  ff::av_log(nullptr, AV_LOG_ERROR, "unfinished");
  // Lines are joined with "\r\n", and a line still without its line break counts as the last one.
  // The warning and the other thread's error are absent.
  EXPECT_EQ(outer.Text(), "Cannot connect to the server: refused.\r\nunfinished");
  {
    // Of a flood, the last lines: those nearest the failure.
    TAVErrorLines flood;
    for (int i = 1; i <= 10; ++i) ff::av_log(nullptr, AV_LOG_ERROR, "error %d\n", i);
    // Of ten errors the first one kept is number 3, so eight remain. "error 3\r\n" is nine
    // characters and "error 10" eight, hence the two lengths.
    EXPECT_EQ(flood.Text().substr(0, 9), "error 3\r\n");
    EXPECT_EQ(flood.Text().substr(flood.Text().size() - 8), "error 10");
  }
  ASSERT_TRUE(FLogger->Flush());
  EXPECT_TRUE(FCollector.Lines().empty());
}
