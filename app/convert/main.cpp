// tamblor-convert: one conversion task of the encoder component from the
// command line. The main thread pumps the main-thread call queue, so the
// encoder's events arrive on it as they would in an application.
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "app/convert/CommandLine.h"
#include "capture/GdiCapture.h"
#include "encoder/FFEncoder.h"
#include "foundation/MainThread.h"
#include "foundation/binding/FFLoader.h"
#include "foundation/logger/Logger.h"
#include "transcode/options/CustomFFmpegOpt.h"

namespace {

std::atomic<int> StopSignal{0};

void OnStopSignal(int ASignal) { StopSignal = ASignal; }

void InstallSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = &OnStopSignal;
  sigemptyset(&action.sa_mask);
  // The second signal ends the program at once, should a stop hang.
  action.sa_flags = SA_RESETHAND;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// Single keys without Enter while a terminal is standard input; the
// terminal's settings come back when this goes.
class TRawKeys {
public:
  TRawKeys() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &FSaved) != 0) return;
    termios raw = FSaved;
    raw.c_lflag &= ~(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    FActive = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  ~TRawKeys() {
    if (FActive) tcsetattr(STDIN_FILENO, TCSANOW, &FSaved);
  }

private:
  termios FSaved{};
  bool FActive = false;
};

// The next key on standard input, 0 when none is waiting. At the end of
// the input, keys are no longer read.
char PollKey(bool& AInputOpen) {
  if (!AInputOpen) return 0;
  pollfd fd{STDIN_FILENO, POLLIN, 0};
  if (poll(&fd, 1, 0) <= 0 || !(fd.revents & (POLLIN | POLLHUP))) return 0;
  char key = 0;
  if (read(STDIN_FILENO, &key, 1) != 1) {
    AInputOpen = false;
    return 0;
  }
  return key;
}

std::string ProgressLine(const TProgressInfo& AInfo) {
  const int64_t time = AInfo.CurrentDuration < 0 ? 0 : AInfo.CurrentDuration;
  char text[256];
  std::snprintf(text, sizeof text,
                "frame=%5d fps=%3d q=%4.1f size=%8" PRId64 "kB time=%02d:%02d:%02d.%03d bitrate=%7.1fkbits/s",
                AInfo.FrameNumber < 0 ? 0 : AInfo.FrameNumber, AInfo.FPS < 0 ? 0 : AInfo.FPS, AInfo.Quality,
                AInfo.CurrentSize / 1024, static_cast<int>(time / 3600000000), static_cast<int>(time / 60000000 % 60),
                static_cast<int>(time / 1000000 % 60), static_cast<int>(time / 1000 % 1000), AInfo.BitRate);
  return text;
}

bool ReadPresets(const TFileArgument& AFile, std::string& APresets) {
  if (AFile.PresetsFile.empty()) return true;
  if (ReadTextFile(AFile.PresetsFile, APresets)) return true;
  std::fprintf(stderr, "tamblor-convert: cannot read the presets file \"%s\"\n", AFile.PresetsFile.c_str());
  return false;
}

// Opens the inputs (and, unless only informing, the outputs) of task 0.
bool OpenFiles(TFFEncoder& AEncoder, const TCommandLine& ALine) {
  for (size_t i = 0; i < ALine.Inputs.size(); ++i) {
    const TFileArgument& input = ALine.Inputs[i];
    std::string presets;
    if (!ReadPresets(input, presets)) return false;
    const int ret = i == 0 ? AEncoder.AddTask(input.Name, input.Options, presets)
                           : AEncoder.AddInput(0, input.Name, input.Options, presets);
    if (ret < 0) {
      std::fprintf(stderr, "tamblor-convert: input \"%s\": %s\n", input.Name.c_str(), AEncoder.LastErrMsg().c_str());
      return false;
    }
  }
  if (ALine.Info) return true;
  for (const TFileArgument& output : ALine.Outputs) {
    std::string presets;
    if (!ReadPresets(output, presets)) return false;
    if (AEncoder.SetOutput(0, output.Name, output.Options, presets) < 0) {
      std::fprintf(stderr, "tamblor-convert: output \"%s\": %s\n", output.Name.c_str(), AEncoder.LastErrMsg().c_str());
      return false;
    }
  }
  return true;
}

int Run(const TCommandLine& ALine) {
  TRIZurora* logger = CurrentLogger();
  try {
    logger->OptLogLevel(ALine.LogLevel);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tamblor-convert: --loglevel: %s\n", e.what());
    return 2;
  }
  // Log lines go straight to standard error from the thread that logs.
  logger->SetTriggerEventInMainThread(false);
  logger->SetSynchronous(true);
  logger->SetOnLog([](const TObjectBase*, uint32_t, TLogLevel, const std::string& ALine) {
    std::fprintf(stderr, "%s\n", ALine.c_str());
  });

  TFFEncoder encoder;
  const std::string folder = ALine.LibAVFolder.empty() ? DefaultLibAVFolder() : ALine.LibAVFolder;
  if (!encoder.LoadAVLib(folder)) {
    std::fprintf(stderr, "tamblor-convert: %s\n", encoder.LastErrMsg().c_str());
    return 1;
  }
  // The screen and sound device, so that a script records as the recorder
  // does ("-f gdicapture").
  register_gdicapture();
  encoder.SetProgressInterval(ALine.ProgressIntervalMs);
  encoder.SetPreviewVideo(ALine.PreviewVideo);
  encoder.SetPreviewAudio(ALine.PreviewAudio);
  // From here on a signal stops the task (once started) instead of ending
  // the program in the middle of writing.
  InstallSignalHandlers();
  if (!OpenFiles(encoder, ALine)) return 1;

  if (ALine.Info) {
    for (size_t i = 0; i < ALine.Inputs.size(); ++i)
      std::fputs(encoder.Decoders(0, static_cast<int>(i))->FileInfoText().c_str(), stdout);
    return 0;
  }

  const bool terminal = isatty(STDOUT_FILENO);
  bool statusShown = false;
  bool failed = false;
  bool allTerminated = false;
  encoder.OnProgress = [&](TObjectBase*, TProgressInfo* AInfo) {
    const std::string line = ProgressLine(*AInfo);
    if (terminal) {
      std::fprintf(stdout, "\r%s\033[K", line.c_str());
      statusShown = true;
    } else {
      std::fprintf(stdout, "%s\n", line.c_str());
    }
    std::fflush(stdout);
  };
  encoder.OnTerminate = [&](TObjectBase*, const TTerminateInfo& AInfo) {
    if (statusShown) std::fputc('\n', stdout);
    statusShown = false;
    if (AInfo.TaskIndex < 0) {
      std::printf("All tasks terminated.\n");
      allTerminated = true;
    } else if (AInfo.Exception) {
      std::printf("Task #%d failed: %s\n", AInfo.TaskIndex, AInfo.ExceptionMsg.c_str());
      std::fprintf(stderr, "tamblor-convert: %s\n", AInfo.ExceptionMsg.c_str());
      failed = true;
    } else {
      std::printf("Task #%d %s.\n", AInfo.TaskIndex, AInfo.Finished ? "finished" : "stopped");
    }
    std::fflush(stdout);
  };

  TRawKeys keys;
  bool inputOpen = true;
  bool stopRequested = false;
  encoder.Start(1);
  while (!allTerminated) {
    CheckSynchronize(50);
    if (StopSignal && !stopRequested) {
      stopRequested = true;
      encoder.Stop(false);
    }
    switch (PollKey(inputOpen)) {
      case 'p':
        encoder.Pause();
        break;
      case 'r':
        encoder.Resume();
        break;
      case 's':
        encoder.Step();
        break;
      case 'q':
        if (!stopRequested) {
          stopRequested = true;
          encoder.Stop(false);
        }
        break;
      default:
        break;
    }
  }
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  SetMainThread();
  TCommandLine line;
  std::string error;
  if (!ParseCommandLine(argc, argv, line, error)) {
    std::fprintf(stderr, "tamblor-convert: %s\n\n%s", error.c_str(), UsageText());
    return 2;
  }
  if (line.Help) {
    std::fputs(UsageText(), stdout);
    return 0;
  }
  if (line.Version) {
    std::printf("tamblor-convert %s\n", TAMBLOR_VERSION);
    return 0;
  }
  TFFBaseComponent::DisableFPUExceptions();
  const int code = Run(line);
  CurrentLogger()->Flush();
  CurrentLogger()->SetOnLog(nullptr);
  return code;
}
