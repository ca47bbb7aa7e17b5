// tamblor-convert as a user runs it: the built program with lavfi sources,
// checked by its exit status, what it prints and what ffprobe reads.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "EncoderTestSupport.h"
#include "RunTestSupport.h"
#include "tests/support/TestSupport.h"

using namespace encoder_test;
using namespace std::chrono_literals;

namespace {

// The program running with its standard input and output on pipes and its
// standard error in a file.
class TConvertProcess {
public:
  // The tool is already running when the constructor returns. If a pipe can't be made, FPid and
  // both descriptors stay -1, which the destructor takes as nothing to close or kill.
  TConvertProcess(const std::vector<std::string>& AArgs, const std::string& AErrorFile) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    FPid = fork();
    if (FPid == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      const int err = open(AErrorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, STDERR_FILENO);
      // After dup2 the child needs none of the originals. Keeping in[1] would leave it holding a
      // write end of its own standard input, which then could not reach end of file when the
      // parent closes FInput.
      for (int fd : {in[0], in[1], out[0], out[1], err}) close(fd);
      std::vector<char*> argv{const_cast<char*>(TAMBLOR_CONVERT)};
      for (const auto& a : AArgs) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(TAMBLOR_CONVERT, argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
      // the test program, and the status 127 then fails the caller's check.
      _exit(127);
    }
    // The parent gives up the child's ends. With out[1] still open here, read would not report the
    // end of the output after the child has gone.
    close(in[0]);
    close(out[1]);
    FInput = in[1];
    FOutput = out[0];
  }
  // Covers tests that leave early through a failed ASSERT: a child not yet reaped is killed and
  // collected, so none outlives its test. FWaited keeps a reaped process id, which the system may
  // reuse, from being signalled.
  ~TConvertProcess() {
    if (FInput >= 0) close(FInput);
    if (FOutput >= 0) close(FOutput);
    if (FPid > 0 && !FWaited) {
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
    }
  }
  // Reads standard output until it contains AText; false at its end or
  // after ATimeout.
  bool WaitForOutput(const std::string& AText, std::chrono::seconds ATimeout = 60s) {
    // The search covers everything read so far, so text that arrived before the call counts too.
    // Reading in slices of 100 ms lets the time limit be checked while the tool is silent.
    const auto limit = TClock::now() + ATimeout;
    while (FStdout.find(AText) == std::string::npos) {
      if (TClock::now() > limit || !ReadSome(100)) return FStdout.find(AText) != std::string::npos;
    }
    return true;
  }
  // Reads until a progress line shows at least ASeconds of output.
  bool WaitForTime(double ASeconds, std::chrono::seconds ATimeout = 60s) {
    const auto limit = TClock::now() + ATimeout;
    while (LastTime() < ASeconds) {
      if (TClock::now() > limit || !ReadSome(100)) return LastTime() >= ASeconds;
    }
    return true;
  }
  // The time of the last progress line, seconds (-1 before one).
  double LastTime() const {
    // Takes the newest line. If the last read cut it short, as in "time=00:00:", fewer than four
    // numbers match and the result is -1 until more arrives, so the waiting loop just reads on.
    const size_t at = FStdout.rfind("time=");
    int h, m, s, ms;
    if (at == std::string::npos || std::sscanf(FStdout.c_str() + at, "time=%d:%d:%d.%d", &h, &m, &s, &ms) != 4)
      return -1;
    // The fraction counts as whole milliseconds: "time=00:01:02.250" gives 0 + 60 + 2 + 0.25 =
    // 62.25.
    return h * 3600 + m * 60 + s + ms / 1000.0;
  }
  void Send(const std::string& AKeys) { (void)!write(FInput, AKeys.data(), AKeys.size()); }
  void Signal(int ASignal) { kill(FPid, ASignal); }
  // The exit status (-1 for a signal or after 120 s); reads the rest of the
  // output.
  int Wait() {
    // Closing the pipe gives the tool end of file on its standard input; -1 keeps the destructor
    // from closing the descriptor a second time. Keys must therefore be sent before Wait.
    close(FInput);
    FInput = -1;
    const auto limit = TClock::now() + 120s;
    // The output has to be drained before waitpid: a child blocked on a full pipe could not exit.
    while (ReadSome(100) && TClock::now() < limit) {
    }
    int status = 0;
    if (waitpid(FPid, &status, 0) != FPid) return -1;
    FWaited = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& Stdout() const { return FStdout; }

private:
  // False at the end of the output.
  bool ReadSome(int ATimeoutMs) {
    pollfd fd{FOutput, POLLIN, 0};
    // A timeout counts as "nothing yet", not as the end, so each caller needs a time limit of its
    // own. A closed pipe wakes poll as well, and read then returns 0.
    if (poll(&fd, 1, ATimeoutMs) <= 0) return true;
    char buffer[4096];
    const ssize_t n = read(FOutput, buffer, sizeof buffer);
    if (n <= 0) return false;
    FStdout.append(buffer, static_cast<size_t>(n));
    return true;
  }
  pid_t FPid = -1;
  int FInput = -1;
  int FOutput = -1;
  bool FWaited = false;
  // Everything read since the start; nothing is removed, so offsets and sizes only grow.
  std::string FStdout;
};

// At 15 pictures a second, 2 s make 30 frames, the count the conversion test expects.
std::string VideoOf(double ASeconds) { return "testsrc=size=320x240:rate=15:duration=" + std::to_string(ASeconds); }
std::string ToneOf(double ASeconds) {
  return "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(ASeconds) +
         ",aformat=sample_fmts=s16:channel_layouts=stereo";
}

class ConvertTool : public EncoderTest {
protected:
  // Every process of a test writes to this one path, and opening it truncates it, so it holds the
  // messages of the latest run only.
  std::string ErrorFile() const { return Path("stderr.txt"); }
  // The program to its end.
  int Run(const std::vector<std::string>& AArgs, std::string* AStdout = nullptr) {
    TConvertProcess process(AArgs, ErrorFile());
    const int status = process.Wait();
    // Copied after Wait, which reads the remaining output.
    if (AStdout) *AStdout = process.Stdout();
    return status;
  }
};

}  // namespace

TEST_F(ConvertTool, ConvertsALavfiSourceIntoTheRecordersMp4AsTheTaskApiDoes) {
  const std::string byTool = Path("tool.mp4");
  std::string out;
  ASSERT_EQ(Run({"--input", VideoOf(2), "--input-options", kLavfi, "--input", ToneOf(2), "--input-options", kLavfi,
                 "--output", byTool, "--output-options", run_test::kRecorderOutput, "--loglevel", "warning"},
                &out),
            0)
      << ReadAll(ErrorFile());
  EXPECT_NE(out.find("frame="), std::string::npos) << out;
  EXPECT_NE(out.find("Task #0 finished.\nAll tasks terminated.\n"), std::string::npos) << out;

  const std::string byApi = Path("api.mp4");
  ASSERT_EQ(FEncoder->AddTask(VideoOf(2), kLavfi), 0);
  ASSERT_EQ(FEncoder->AddInput(0, ToneOf(2), kLavfi), 1);
  ASSERT_EQ(FEncoder->SetOutput(0, byApi, run_test::kRecorderOutput), 0) << FEncoder->LastErrMsg();
  // A thread count of 0 runs the task inside the call, so the file is complete when it is probed
  // below.
  FEncoder->Start(0);

  // -count_frames makes ffprobe decode the streams and fill in nb_read_frames.
  const nlohmann::json tool = run_test::Probe(byTool, "-count_frames");
  const nlohmann::json api = run_test::Probe(byApi, "-count_frames");
  ASSERT_FALSE(tool.is_null());
  ASSERT_FALSE(api.is_null());
  EXPECT_EQ(tool["format"]["tags"]["title"], run_test::kRecorderTitle);
  for (const char* type : {"video", "audio"}) {
    const nlohmann::json* a = run_test::StreamOf(tool, type);
    const nlohmann::json* b = run_test::StreamOf(api, type);
    ASSERT_NE(a, nullptr) << type;
    ASSERT_NE(b, nullptr) << type;
    // A key that a stream lacks, such as width for audio, becomes null on both sides and compares
    // equal, so one list serves both types.
    for (const char* key : {"codec_name", "profile", "pix_fmt", "width", "height", "r_frame_rate", "sample_rate",
                            "channels", "sample_fmt", "nb_read_frames"})
      EXPECT_EQ(a->value(key, nlohmann::json()), b->value(key, nlohmann::json())) << type << " " << key;
  }
  EXPECT_EQ(run_test::StreamOf(tool, "video")->value("codec_name", ""), "h264");
  EXPECT_EQ(run_test::StreamOf(tool, "video")->value("nb_read_frames", ""), "30");
  EXPECT_EQ(run_test::StreamOf(tool, "audio")->value("codec_name", ""), "aac");
}

TEST_F(ConvertTool, InterruptInTheMiddleLeavesAPlayableFileAndExitsZero) {
  for (int signal : {SIGINT, SIGTERM}) {
    const std::string file = Path("interrupted" + std::to_string(signal) + ".mp4");
    // Sixty seconds read at real-time speed keep the tool busy when the signal arrives.
    TConvertProcess process({"--input", VideoOf(60), "--input-options", kLavfiRealTime, "--output", file,
                             "--output-options", kVideoOutput, "--progress-interval", "100", "--loglevel", "error"},
                            ErrorFile());
    ASSERT_TRUE(process.WaitForTime(1)) << process.Stdout() << ReadAll(ErrorFile());
    process.Signal(signal);
    EXPECT_EQ(process.Wait(), 0) << ReadAll(ErrorFile());
    EXPECT_NE(process.Stdout().find("Task #0 stopped.\nAll tasks terminated.\n"), std::string::npos)
        << process.Stdout();
    const nlohmann::json probe = run_test::Probe(file);
    ASSERT_FALSE(probe.is_null()) << "signal " << signal;
    EXPECT_GT(run_test::Number(probe["format"]["duration"]), 0.9);
    // Far below the 60 s of the source, so the run was cut short rather than completed.
    EXPECT_LT(run_test::Number(probe["format"]["duration"]), 30);
  }
}

TEST_F(ConvertTool, KeysPauseResumeAndStop) {
  const std::string file = Path("keys.mp4");
  TConvertProcess process({"--input", VideoOf(60), "--input-options", kLavfiRealTime, "--output", file,
                           "--output-options", kVideoOutput, "--progress-interval", "50", "--loglevel", "error"},
                          ErrorFile());
  ASSERT_TRUE(process.WaitForTime(0.5)) << process.Stdout();
  process.Send("p");
  std::this_thread::sleep_for(300ms);
  // The text is not expected to appear; the call serves to collect output for a second, here to
  // empty the pipe of reports written before the pause took hold.
  process.WaitForOutput("never", 1s);
  // Counts bytes, not lines.
  const size_t lines = process.Stdout().size();
  process.WaitForOutput("never", 1s);
  // Unpaused, a second at 50 ms would bring about 20 reports, and their time fields alone, at some
  // 17 characters, exceed the 200 bytes allowed.
  EXPECT_LE(process.Stdout().size(), lines + 200) << "paused, almost nothing more is reported";
  const double pausedAt = process.LastTime();
  process.Send("r");
  // Measured from the paused position, so only output made after the resume can satisfy it.
  ASSERT_TRUE(process.WaitForTime(pausedAt + 0.5)) << process.Stdout();
  process.Send("q");
  EXPECT_EQ(process.Wait(), 0) << ReadAll(ErrorFile());
  EXPECT_NE(process.Stdout().find("Task #0 stopped."), std::string::npos);
  EXPECT_FALSE(run_test::Probe(file).is_null());
}

TEST_F(ConvertTool, BadOptionStringExitsOneWithTheEnginesMessage) {
  const std::string file = Path("bad.mp4");
  EXPECT_EQ(Run({"--input", VideoOf(1), "--input-options", kLavfi, "--output", file, "--output-options",
                 "-c:v libx264rgb -no_such_option 1", "--loglevel", "quiet"}),
            1);
  // The message must reach standard error even with the log level set to quiet.
  const std::string error = ReadAll(ErrorFile());
  EXPECT_NE(error.find("Unrecognized option \"no_such_option\""), std::string::npos) << error;
  EXPECT_FALSE(std::filesystem::exists(file));

  // The same for an input, and for a run that fails.
  EXPECT_EQ(Run({"--input", VideoOf(1), "--input-options", "-f no_such_format", "--output", file}), 1);
  EXPECT_NE(ReadAll(ErrorFile()).find("no_such_format"), std::string::npos) << ReadAll(ErrorFile());
}

TEST_F(ConvertTool, InfoPrintsTheInputsFileInformation) {
  std::string out;
  ASSERT_EQ(Run({"--input", VideoOf(1), "--input-options", kLavfi, "--info", "--loglevel", "error"}, &out), 0)
      << ReadAll(ErrorFile());
  ASSERT_EQ(FEncoder->AddTask(VideoOf(1), kLavfi), 0);
  // Exact equality also shows that --info prints nothing else on standard output.
  EXPECT_EQ(out, FEncoder->Decoders(0, 0)->FileInfoText());
  EXPECT_NE(out.find("Format Name: lavfi\n"), std::string::npos) << out;
}

TEST_F(ConvertTool, UsageErrorsExitTwoAndHelpDocumentsTheOptions) {
  // Status 2 separates a command line that can't be understood from the status 1 of a refused
  // option string or a failed run.
  const std::vector<std::vector<std::string>> kBadUsage = {
      {},
      {"--input", VideoOf(1)},
      {"--output-options", "-c:v libx264rgb", "--input", "x"},
      {"--input", "x", "--output", "y", "--progress-interval", "soon"},
      {"--input", "x", "--output", "y", "--loglevel", "loud"},
      {"--no-such-switch"},
  };
  for (const auto& args : kBadUsage) EXPECT_EQ(Run(args), 2) << (args.empty() ? "" : args[0]);
  std::string help;
  // Only standard output is captured, so help written to standard error would fail the search
  // below.
  EXPECT_EQ(Run({"--help"}, &help), 0);
  for (const char* option : {"--input NAME", "--input-options", "--input-presets", "--output NAME", "--output-options",
                             "--output-presets", "--loglevel", "--info", "--progress-interval", "--preview",
                             "--preview-audio"})
    EXPECT_NE(help.find(option), std::string::npos) << option;
}
