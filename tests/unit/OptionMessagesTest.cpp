// Every message a user can trigger through an argument string or presets,
// with its exact text, for both settings of HaltOnInvalidOption.
#include <filesystem>
#include <fstream>

#include "OptionTestSupport.h"

using namespace option_test;

namespace {
// Feeds argument strings and presets to the option parser and compares the whole error text, so a
// changed word or line break fails a case. A message starts with the cause, followed, where an
// option refused its value, by a line saying so, and often by the bare error text, joined by CR
// LF. One group of failures obeys HaltOnInvalidOption and ends in a return code; the other, mostly
// values of the wrong kind, raises under either setting. The last test turns to the lines that go
// to the log.
const std::string kEINVAL = "Invalid argument";
const std::string kNotFound = "Option not found";

// Builds the line for a value that an option refused. AOpt is the option's name without the dash,
// and a switch without an argument shows the value 1, as in Failed("1", "report"). AError defaults
// to the EINVAL text; an unknown key in a preset file needs kNotFound instead.
std::string Failed(const char* AValue, const char* AOpt, const std::string& AError = kEINVAL) {
  return std::string("Failed to set value \"") + AValue + "\" for option \"" + AOpt + "\": " + AError;
}

// One faulty call and what it gives with halting on. Halting off needs no field, since every case
// is then expected to give 0 and an empty message.
struct TMessageCase {
  const char* name;
  std::string args;
  bool input;
  std::string presets;
  int code;             // result with HaltOnInvalidOption set
  std::string message;  // FLastErrMsg then
};

// Every level name ends with a line break of its own, so the CR LF that the caller adds leaves an
// empty line before the text of Failed.
std::string LogLevelMessage(const char* AArg) {
  std::string m = std::string("Invalid loglevel \"") + AArg + "\". Possible levels are numbers or:\r\n";
  for (const char* name : {"quiet", "panic", "fatal", "error", "warning", "info", "verbose", "debug", "trace"})
    m += std::string("\"") + name + "\"\r\n";
  return m;
}
}  // namespace

class OptionMessages : public OptionsTest {};

// Runs each case twice on the same task, halting first. For -loglevel loud the first run gives
// EINVAL with the list of levels, the refused value and the error text; the second gives 0,
// because the faulty option is passed over.
TEST_F(OptionMessages, FailuresNameTheCauseWhenHaltingAndAreSkippedOtherwise) {
  const TMessageCase cases[] = {
      {"missing argument", "-f", false, "", AVERROR(EINVAL), "Missing argument for option \"f\".\r\n" + kEINVAL},
      {"unrecognized option with argument", "-nosuch 1", false, "", AVERROR_OPTION_NOT_FOUND,
       "Unrecognized option \"nosuch\".\r\n" + kNotFound},
      {"unrecognized option at the end", "-y -nosuch", false, "", AVERROR_OPTION_NOT_FOUND,
       "Unrecognized option \"nosuch\".\r\n" + kNotFound},
      {"no prefix on a non-boolean", "-nof mp4", false, "", AVERROR_OPTION_NOT_FOUND,
       "Unrecognized option \"nof\".\r\n" + kNotFound},
      {"stray word", "-y word", false, "", AVERROR(EINVAL), "Failed to parse options on \"word\"\r\n" + kEINVAL},
      {"boolean takes no argument", "-y 1", false, "", AVERROR(EINVAL),
       "Failed to parse options on \"1\"\r\n" + kEINVAL},
      {"lone dash", "-", false, "", AVERROR(EINVAL), "Failed to parse options on \"-\"\r\n" + kEINVAL},
      {"empty word", "\"\"", false, "", AVERROR(EINVAL), "Failed to parse options\r\n" + kEINVAL},
      {"input option on an output", "-sseof -5", false, "", AVERROR(EINVAL),
       "Option sseof (set the start time offset relative to EOF) cannot be applied to output file out.mp4 -- you are "
       "trying to apply an input option to an output file or vice versa. Move this option before the file it "
       "belongs to.\r\n" +
           kEINVAL},
      {"output option on an input", "-shortest", true, "", AVERROR(EINVAL),
       "Option shortest (finish encoding within shortest input) cannot be applied to input file video=0:audio=-1 -- "
       "you are trying to apply an input option to an output file or vice versa. Move this option before the file "
       "it belongs to.\r\n" +
           kEINVAL},
      {"refused option", "-report", false, "", AVERROR(EINVAL),
       "options \"report\" not supported\r\n" + Failed("1", "report") + "\r\n" + kEINVAL},
      {"refused benchmark", "-benchmark", true, "", AVERROR(EINVAL),
       "options \"benchmark\" not supported\r\n" + Failed("1", "benchmark") + "\r\n" + kEINVAL},
      {"bad loglevel", "-loglevel loud", false, "", AVERROR(EINVAL),
       LogLevelMessage("loud") + "\r\n" + Failed("loud", "loglevel") + "\r\n" + kEINVAL},
      {"bad vsync", "-vsync 7", false, "", AVERROR(EINVAL),
       "The value for \"vsync\" was \"7\" which is invalid\r\n" + Failed("7", "vsync") + "\r\n" + kEINVAL},
      {"bad max_alloc", "-max_alloc 12x", false, "", AVERROR(EINVAL),
       "Invalid max_alloc \"12x\".\r\n" + Failed("12x", "max_alloc") + "\r\n" + kEINVAL},
      {"bad TimeStart", "-TimeStart abc", true, "", AVERROR(EINVAL),
       "\"abc\" is not a valid floating point value\r\n" + Failed("abc", "TimeStart") + "\r\n" + kEINVAL},
      {"bad TimeLength", "-timelength 1,5x", false, "", AVERROR(EINVAL),
       "\"1,5x\" is not a valid floating point value\r\n" + Failed("1,5x", "timelength") + "\r\n" + kEINVAL},
      {"removed sameq", "-sameq", false, "", AVERROR(EINVAL),
       "Option \"sameq\" was removed. If you are looking for an option to preserve the quality (which is not what "
       "-sameq was for), use -qscale 0 or an equivalent quality factor option.\r\n" +
           Failed("1", "sameq") + "\r\n" + kEINVAL},
      {"unknown channel layout", "-channel_layout nolayout", false, "", AVERROR(EINVAL),
       "Unknown channel layout: nolayout\r\n" + Failed("nolayout", "channel_layout") + "\r\n" + kEINVAL},
      {"scaler dimensions", "-srcw 100", false, "", AVERROR(EINVAL),
       "Directly using swscale dimensions/format options is not supported, please use the -s or -pix_fmt options\r\n" +
           kEINVAL},
      {"second filter device", "-filter_hw_device none", false, "", AVERROR(EINVAL),
       "Invalid filter device none.\r\n" + Failed("none", "filter_hw_device") + "\r\n" + kEINVAL},
      {"missing preset file", "-fpre /nonexistent/x.ffpreset", false, "", AVERROR(EINVAL),
       "Preset file \"/nonexistent/x.ffpreset\" not found\r\n" + Failed("/nonexistent/x.ffpreset", "fpre") + "\r\n" +
           kEINVAL},
      {"preset without value", "", false, "novalue", AVERROR(EINVAL), "Invalid syntax: \"novalue\"\r\n" + kEINVAL},
      {"preset without key", "-y", false, "=1", AVERROR(EINVAL), "Invalid syntax: \"=1\"\r\n" + kEINVAL},
      {"unknown preset key", "", false, "# comment\r\n\r\nnosuch=1", AVERROR_OPTION_NOT_FOUND,
       "Invalid option or argument: \"nosuch=1\", parsed as \"nosuch\" = \"1\"\r\n" + kNotFound},
      {"preset key with trailing space", "", false, "preset = fast", AVERROR_OPTION_NOT_FOUND,
       "Invalid option or argument: \"preset = fast\", parsed as \"preset \" = \" fast\"\r\n" + kNotFound},
      {"unknown target", "-target tape", false, "", AVERROR(EINVAL),
       "Unknown target: tape\r\n" + Failed("tape", "target") + "\r\n" + kEINVAL},
      {"bad map_channel", "-map_channel 0.1", false, "", AVERROR(EINVAL),
       "Syntax error, map_channel usage: [file.stream.channel|-1][:syncfile:syncstream]\r\n" +
           Failed("0.1", "map_channel") + "\r\n" + kEINVAL},
  };
  for (const TMessageCase& c : cases) {
    SCOPED_TRACE(c.name);
    FTask.HaltOnInvalidOption = true;
    FTask.FLastErrMsg.clear();
    EXPECT_EQ(Parse(c.args, c.input, c.presets), c.code);
    EXPECT_EQ(FTask.FLastErrMsg, c.message);

    FTask.HaltOnInvalidOption = false;
    // Cleared once more, as the text of the halting run could otherwise still be there and fail
    // the check for an empty message.
    FTask.FLastErrMsg.clear();
    EXPECT_EQ(Parse(c.args, c.input, c.presets), 0);
    EXPECT_EQ(FTask.FLastErrMsg, "");
  }
  // Left at a sane level for the tests after this one.
  CurrentLogger()->SetLogLevel(llInfo);
}

// These options are known, but their values cannot be converted or used, and that ends the open
// under both settings. Some are well formed and merely too large: 99999999999 is beyond a 32-bit
// int, 1e999 overflows a double, and stream index 20 lies above the last allowed one, 19. A
// specifier stays part of the reported name, as in ac:a.
TEST_F(OptionMessages, BadValuesEndTheOpenWhateverTheHaltSetting) {
  const struct {
    const char* args;
    bool input;
    const char* message;
  } cases[] = {
      {"-ar x", false, "Expected integer for \"ar\" but found \"x\""},
      {"-ac:a 2.5", false, "Expected integer for \"ac:a\" but found \"2.5\""},
      {"-async 99999999999", false, "Expected integer for \"async\" but found \"99999999999\""},
      {"-fs 1k", false, "Expected int64 for \"fs\" but found \"1k\""},
      {"-t abc", false, "Invalid duration specification for \"t\": \"abc\""},
      {"-adrift_threshold x", false, "Expected float for \"adrift_threshold\" but found \"x\""},
      {"-itsscale:v 1e999", true, "Expected double for \"itsscale:v\" but found \"1e999\""},
      {"-timestamp notadate", false, "Invalid date specification for \"timestamp\": \"notadate\""},
      {"-streamid 3", false, "Invalid value \"3\" for option \"streamid\", required syntax is \"index:value\""},
      {"-streamid 20:1", false, "The value for \"streamid\" was \"20\" which is not within 0 - 19"},
      {"-map [out", false, "Invalid output link label: [out."},
      {"-map x:v", false, "Invalid input file index: -1."},
      {"-map 0:v,y", false, "Invalid sync file index: -1."},
      {"-target dvd", false,
       "Could not determine norm (PAL/NTSC/NTSC-Film) for target.\r\nPlease prefix target with \"pal-\", \"ntsc-\" or "
       "\"film-\",\r\nor set a framerate with \"-r xxx\"."},
  };
  for (const auto& c : cases) {
    for (bool halt : {true, false}) {
      SCOPED_TRACE(std::string(c.args) + (halt ? " halting" : " not halting"));
      FTask.HaltOnInvalidOption = halt;
      const std::string raised = ParseRaises(c.args, c.input);
      EXPECT_EQ(raised, c.message);
      // The same text must be in the exception and in FLastErrMsg, so it makes no difference which
      // of them a caller shows.
      EXPECT_EQ(FTask.FLastErrMsg, c.message);
    }
  }
}

TEST_F(OptionMessages, PresetFileMessagesNameTheFile) {
  // The process id in the name keeps test programs that run at the same time from overwriting each
  // other's file.
  const std::filesystem::path file =
      std::filesystem::path(TAMBLOR_TEST_BINARY_DIR) / ("bad-" + std::to_string(getpid()) + ".ffpreset");
  {
    // The inner block closes the stream, so the text is written out before the parser opens the
    // file.
    std::ofstream out(file);
    // Lines ending in LF and in CR LF must both be accepted: the comment and the vcodec line pass,
    // and the third line fails for want of an equals sign.
    out << "# a preset\nvcodec=libx264rgb\r\nbroken\n";
  }
  FTask.HaltOnInvalidOption = true;
  EXPECT_EQ(Parse("-fpre " + file.string()), AVERROR(EINVAL));
  // -fpre puts the full path before the syntax error, while -vpre below gives only the file name;
  // the Failed line repeats the whole value in both cases.
  EXPECT_EQ(FTask.FLastErrMsg, file.string() + ": Invalid syntax: \"broken\"\r\n" +
                                   Failed(file.string().c_str(), "fpre") + "\r\n" + kEINVAL);
  {
    std::ofstream out(file);
    out << "nosuch=2\n";
  }
  // An unknown key gives the option-not-found code instead of EINVAL, and that code passes through
  // the outer -vpre option unchanged, so its text appears twice.
  EXPECT_EQ(Parse("-vpre " + file.string()), AVERROR_OPTION_NOT_FOUND);
  EXPECT_EQ(FTask.FLastErrMsg, file.filename().string() +
                                   ": Invalid option or argument: \"nosuch=2\", parsed as \"nosuch\" = \"2\"\r\n" +
                                   Failed(file.string().c_str(), "vpre", kNotFound) + "\r\n" + kNotFound);
  std::filesystem::remove(file);
}

TEST_F(OptionMessages, LogCarriesWarningsAndInformation) {
  TLogCapture log;
  if (!log.Works()) GTEST_SKIP() << "the logger delivers nothing yet";
  // Halting is off for the whole test, since the unknown option and the stray word below would
  // otherwise end the parse early.
  FTask.HaltOnInvalidOption = false;
  EXPECT_EQ(Parse("-hide_banner -h -abort_on empty_output -b 1M -qscale 3 -profile high -timecode 01:00:00:00"), 0);
  EXPECT_TRUE(log.Contains("options \"hide_banner\" not supported, ignore", llWarning));
  EXPECT_TRUE(log.Contains("options \"h\" not supported, ignore", llWarning));
  EXPECT_TRUE(log.Contains("options \"abort_on\" not supported, ignore", llWarning));
  EXPECT_TRUE(log.Contains("Please use -b:a or -b:v, -b is ambiguous", llWarning));
  EXPECT_TRUE(log.Contains("Please use -q:a or -q:v, -qscale is ambiguous", llWarning));
  EXPECT_TRUE(log.Contains("Please use -profile:a or -profile:v, -profile is ambiguous", llWarning));
  EXPECT_TRUE(log.Contains("ParseOptions for output file: -hide_banner", llInfo));

  // Only the unknown option itself is skipped, not the word after it. So "word" is met next as a
  // stray argument and logged by a line of its own, and parsing goes on to the deprecated names.
  EXPECT_EQ(Parse("-nosuch word -f mp4 -vc 1 -tvstd pal -timestamp now"), 0);
  EXPECT_TRUE(log.Contains("Unrecognized option \"nosuch\".", llError));
  EXPECT_TRUE(log.Contains("Invalid option \"word\" found while parsing options, ignore"));
  EXPECT_TRUE(log.Contains("This option is deprecated, use -channel.", llWarning));
  EXPECT_TRUE(log.Contains("This option is deprecated, use -standard.", llWarning));
  EXPECT_TRUE(log.Contains("timestamp is deprecated, set the \"creation_time\" metadata tag instead.", llWarning));

  EXPECT_EQ(Parse("", false, "vcodec=libx264rgb"), 0);
  // Delivered lines carry this platform's line break.
  EXPECT_TRUE(log.Contains("ParsePresets for output file:\nvcodec=libx264rgb", llInfo));
  // The value "list" asks for the known device types in the log, not for a device, and the parse
  // still ends with 0.
  EXPECT_EQ(Parse("-init_hw_device list"), 0);
  EXPECT_TRUE(log.Contains("Supported hardware device types:", llInfo));
}
