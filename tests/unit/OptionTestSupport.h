// Shared by the option tests: the FFmpeg libraries, a registered test input
// format whose private options are named like the capture device's, a task
// with its file options, and a log capture.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "foundation/binding/FFLoader.h"
#include "foundation/logger/Logger.h"
#include "transcode/files/FormatRegistry.h"
#include "transcode/options/CustomFFmpegOpt.h"

namespace option_test {

// Private data of the test format. The AVClass pointer has to be the first member, because
// FFmpeg's option functions take the start of the object as a pointer to its class. The strings
// are allocated by those functions when an option is set.
struct TTestCapture {
  const AVClass* av_class;
  char* video_size;
  char* framerate;
  char* capture_offset;
  int capture_flags;
  int sample_rate;
  int channels;
  char* sample_fmt;
  int wave_bufsize;
  int pause_pointer;
};

// Returns the same static object on each call. The registry and the format keep plain pointers to
// it and to its class and option rows, so these must live until the program ends.
inline const AVInputFormat* TestCaptureFormat() {
// Options are written through these byte offsets, so the type in a row has to fit the field it
// names: an INT row needs an int, a STRING row a char pointer.
#define OFF(field) offsetof(TTestCapture, field)
  // The CONST rows carry no field, hence offset 0; the shared unit "capture_flags" ties them to
  // the FLAGS row. Its default 7 is 1 + 2 + 4, so showframe, client and cursor are on and
  // checkbound (8) is off. The row without a name ends the table.
  static const AVOption options[] = {
      {"video_size",
       "frame size",
       OFF(video_size),
       AV_OPT_TYPE_STRING,
       {.str = nullptr},
       0,
       0,
       AV_OPT_FLAG_DECODING_PARAM,
       nullptr},
      {"framerate", "", OFF(framerate), AV_OPT_TYPE_STRING, {.str = "ntsc"}, 0, 0, AV_OPT_FLAG_DECODING_PARAM, nullptr},
      {"capture_offset",
       "offset",
       OFF(capture_offset),
       AV_OPT_TYPE_STRING,
       {.str = nullptr},
       0,
       0,
       AV_OPT_FLAG_DECODING_PARAM,
       nullptr},
      {"capture_flags",
       "",
       OFF(capture_flags),
       AV_OPT_TYPE_FLAGS,
       {.i64 = 7},
       INT_MIN,
       INT_MAX,
       AV_OPT_FLAG_DECODING_PARAM,
       "capture_flags"},
      {"showframe",
       "show frame",
       0,
       AV_OPT_TYPE_CONST,
       {.i64 = 1},
       INT_MIN,
       INT_MAX,
       AV_OPT_FLAG_DECODING_PARAM,
       "capture_flags"},
      {"client",
       "client area",
       0,
       AV_OPT_TYPE_CONST,
       {.i64 = 2},
       INT_MIN,
       INT_MAX,
       AV_OPT_FLAG_DECODING_PARAM,
       "capture_flags"},
      {"cursor",
       "capture cursor",
       0,
       AV_OPT_TYPE_CONST,
       {.i64 = 4},
       INT_MIN,
       INT_MAX,
       AV_OPT_FLAG_DECODING_PARAM,
       "capture_flags"},
      {"checkbound",
       "check bound",
       0,
       AV_OPT_TYPE_CONST,
       {.i64 = 8},
       INT_MIN,
       INT_MAX,
       AV_OPT_FLAG_DECODING_PARAM,
       "capture_flags"},
      {"sample_rate",
       "rate",
       OFF(sample_rate),
       AV_OPT_TYPE_INT,
       {.i64 = 44100},
       0,
       INT_MAX,
       AV_OPT_FLAG_DECODING_PARAM,
       nullptr},
      {"channels",
       "channels",
       OFF(channels),
       AV_OPT_TYPE_INT,
       {.i64 = 2},
       0,
       INT_MAX,
       AV_OPT_FLAG_DECODING_PARAM,
       nullptr},
      {"sample_fmt",
       "format",
       OFF(sample_fmt),
       AV_OPT_TYPE_STRING,
       {.str = "s16"},
       0,
       0,
       AV_OPT_FLAG_DECODING_PARAM,
       nullptr},
      {"wavebufsize",
       "buffer",
       OFF(wave_bufsize),
       AV_OPT_TYPE_INT,
       {.i64 = 65536},
       0,
       INT_MAX,
       AV_OPT_FLAG_DECODING_PARAM,
       nullptr},
      {"pause_pointer",
       "pause flag",
       OFF(pause_pointer),
       AV_OPT_TYPE_INT,
       {.i64 = 0},
       INT_MIN,
       INT_MAX,
       AV_OPT_FLAG_DECODING_PARAM,
       nullptr},
      {nullptr, nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr},
  };
#undef OFF
  // Not const, because item_name is filled in further down.
  static AVClass cls = [] {
    AVClass c{};
    c.class_name = "TestCaptureFormat";
    c.option = options;
    c.version = LIBAVUTIL_VERSION_INT;
    return c;
  }();
  static AVInputFormat format = [] {
    AVInputFormat f{};
    f.name = "tamblortestgrab";
    f.long_name = "Tamblor test capture";
    // With this flag libavformat opens no file itself, so a name such as "video=0:audio=-1" need
    // not exist on disk.
    f.flags = AVFMT_NOFILE;
    f.priv_class = &cls;
    f.priv_data_size = sizeof(TTestCapture);
    return f;
  }();
  // The function comes from the loaded libraries, so they have to be loaded before the first call;
  // SetUpTestSuite keeps that order.
  cls.item_name = ff::av_default_item_name;
  return &format;
}

// Collects the logger's lines while alive; Works() is false while the
// logger delivers nothing (its placeholder), so log checks can be skipped.
class TLogCapture {
public:
  TLogCapture() {
    TRIZurora* log = CurrentLogger();
    FOldLevel = log->LogLevel();
    // Lines must reach the handler before Log returns and without a main thread loop, or the probe
    // below would be looked up too early.
    log->SetSynchronous(true);
    log->SetTriggerEventInMainThread(false);
    log->SetLogLevel(llDebug);
    // The handler holds this pointer, so the object has to stay in place until the destructor
    // removes the handler.
    log->SetOnLog([this](const TObjectBase*, uint32_t, TLogLevel ALevel, const std::string& AMsg) {
      std::lock_guard<std::mutex> guard(FLock);
      FLines.push_back({ALevel, AMsg});
    });
    log->Log(nullptr, llError, "probe-line");
    // Set once, from the probe line. Tests ask Works() first and skip their log checks if it is
    // false.
    FWorks = Contains("probe-line");
  }
  ~TLogCapture() {
    // The handler goes first, while the lock and the lines it uses still exist.
    CurrentLogger()->SetOnLog(nullptr);
    CurrentLogger()->SetLogLevel(FOldLevel);
  }
  bool Works() const { return FWorks; }
  bool Contains(const std::string& AText, TLogLevel ALevel) const { return Find(AText, &ALevel); }
  bool Contains(const std::string& AText) const { return Find(AText, nullptr); }

private:
  bool Find(const std::string& AText, const TLogLevel* ALevel) const {
    std::lock_guard<std::mutex> guard(FLock);
    for (const auto& [level, line] : FLines)
      if (line.find(AText) != std::string::npos && (!ALevel || level == *ALevel)) return true;
    return false;
  }
  // Mutable, so that the const search can lock it against a handler running on another thread.
  mutable std::mutex FLock;
  std::vector<std::pair<TLogLevel, std::string>> FLines;
  TLogLevel FOldLevel = llInfo;
  bool FWorks = false;
};

class OptionsTest : public ::testing::Test {
protected:
  // Runs once per suite. Loading comes first because the test format needs a library function.
  static void SetUpTestSuite() {
    ASSERT_TRUE(FFLoader().Load(EncoderLibraries)) << FFLoader().LastErrMsg();
    RegisterInputFormat(TestCaptureFormat());
  }
  void SetUp() override {
    FTask.BuildOptionTable();
    FOpts.init(FTask);
  }
  void TearDown() override { FOpts.uninit(FTask); }

  // Parses AArgs for the input (true) or the output.
  int Parse(const std::string& AArgs, bool AInput = false, const std::string& APresets = "") {
    // Clears the file options of the previous call, so a test sees only what AArgs sets. Global
    // values in FTask are kept on purpose, which lets tests check how they add up.
    FOpts.init(FTask);
    return FTask.ParseOptions(FOpts, AArgs, AInput ? kInputDirection : kOutputDirection,
                              AInput ? "video=0:audio=-1" : "out.mp4", AInput ? "input file" : "output file", APresets);
  }
  // The message of the FFmpegException that parsing raises, or "" if none.
  std::string ParseRaises(const std::string& AArgs, bool AInput = false) {
    try {
      // The return code is dropped here; an ordinary parse error therefore also gives "".
      Parse(AArgs, AInput);
    } catch (const FFmpegException& e) {
      return e.what();
    }
    return "";
  }
  // Gives null for a key that is not stored.
  const char* Dict(const TDictionary& ADict, const char* AKey) { return ADict.Value(AKey); }
  TOptionGroup& FileGroup() { return FTask.FOptions->Foctx.file_opts; }

  // Declared before FOpts and so destroyed after it; init and uninit of the file options both work
  // on this task.
  TCustomFFmpegOpt FTask;
  TFileOptions FOpts;
};

}  // namespace option_test
