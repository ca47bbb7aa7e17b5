// tamblor-bench-convert: runs one conversion task of the engine from
// argument strings, the way the recorder's encoder runs it (a task, its
// files opened from option strings, the run on the task's worker thread),
// so that the engine can be timed against the ffmpeg command line doing the
// same conversion. --help gives the syntax.
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/GdiCapture.h"
#include "foundation/PauseFlagRegistry.h"
#include "foundation/binding/FFLoader.h"
#include "foundation/logger/Logger.h"
#include "transcode/run/CustomFFmpeg.h"

namespace {

constexpr const char* kUsage =
    R"(Usage: tamblor-bench-convert [--loglevel LEVEL] [--progress] [--hooks]
                             -i OPTIONS INPUT [-i OPTIONS INPUT ...]
                             -o OPTIONS OUTPUT

Opens each INPUT with its OPTIONS string and OUTPUT with its OPTIONS string
(engine argument syntax, for example "-f lavfi" and "-c:v libx264rgb
-preset ultrafast"), runs the conversion on the task's worker thread and
waits for its end. Ctrl+C stops the run; the output is finished.
As the recorder does, the program registers one pause flag (never raised);
"{pause_flag}" in an input's OPTIONS stands for its handle, so that
"-f gdicapture -pause_pointer {pause_flag} ..." is the recorder's string.

Options:
  --loglevel LEVEL  engine and FFmpeg messages to standard error from this
                    level on: quiet, panic, fatal, error, warning, info,
                    verbose, debug, trace (default: error)
  --progress        report progress lines on standard error
  --hooks           assign an input video hook (the picture as a bitmap, left
                    unchanged) and an output frame hook (a private copy of
                    every encoded picture), to show what hooks cost

Exit status: 0 when the task ended without an exception, 1 when it failed,
2 on bad usage.
)";

// A signal handler may safely write only a flag of this kind, so OnSignal does no more than set
// it; the wait loop in main polls it and makes the actual Stop call.
volatile std::sig_atomic_t GStopRequested = 0;

void OnSignal(int) { GStopRequested = 1; }

struct TFile {
  std::string Options;
  std::string Name;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<TFile> inputs;
  TFile output;
  bool haveOutput = false;
  bool progress = false;
  bool hooks = false;
  std::string level = "error";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Both switches need two more arguments. With argc 4 and "-i" at 1, 1 + 2 < 4 holds and
    // argv[2] and argv[3] are taken; with one argument fewer the switch falls through to the
    // bad-argument branch.
    if ((arg == "-i" || arg == "-o") && i + 2 < argc) {
      TFile file{argv[i + 1], argv[i + 2]};
      i += 2;
      if (arg == "-i") {
        inputs.push_back(file);
      } else {
        // Inputs accumulate in the order given, but a repeated -o replaces the one before it.
        output = file;
        haveOutput = true;
      }
    } else if (arg == "--loglevel" && i + 1 < argc) {
      level = argv[++i];
    } else if (arg == "--progress") {
      progress = true;
    } else if (arg == "--hooks") {
      hooks = true;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "tamblor-bench-convert: bad argument \"%s\"\n\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }
  if (inputs.empty() || !haveOutput) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  // Loading comes first because register_gdicapture asserts that the library entry points are
  // bound.
  if (!FFLoader().Load(EncoderLibraries)) {
    std::fprintf(stderr, "%s\n", FFLoader().LastErrMsg().c_str());
    return 1;
  }
  // As the recorder does right after loading: "-f gdicapture" names the
  // engine's own capture device.
  register_gdicapture();
  TRIZurora* log = CurrentLogger();
  try {
    log->OptLogLevel(level);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
  log->SetTriggerEventInMainThread(false);
  log->SetOnLog([](const TObjectBase*, uint32_t, TLogLevel, const std::string& ALine) {
    std::fprintf(stderr, "%s\n", ALine.c_str());
  });

  // The recorder's flag lives as long as the process; so does this one.
  TPauseFlagRegistration pauseFlag;
  // Each occurrence is replaced until none is left, so with handle 7 "-pause_pointer {pause_flag}"
  // becomes "-pause_pointer 7". The loop ends because a decimal number cannot contain the
  // placeholder. The output's options are not searched.
  for (TFile& input : inputs)
    for (size_t at; (at = input.Options.find("{pause_flag}")) != std::string::npos;)
      input.Options.replace(at, std::strlen("{pause_flag}"), std::to_string(pauseFlag.Handle()));

  int status = 1;
  {
    // The task lives in its own block so that it is destroyed before the log is flushed and its
    // callback removed.
    TCustomFFmpeg task;
    task.BuildOptionTable();
    // Every file gets a fresh TFileOptions, so nothing set for one file carries over to the next.
    // An FFmpegException is turned into -1 here, which lets uninit run and the message be printed
    // on the same path as an ordinary negative result.
    auto open = [&task](const TFile& AFile, bool AInput) {
      TFileOptions options;
      options.init(task);
      int ret;
      try {
        ret = AInput ? task.OpenInputFile(options, AFile.Options, AFile.Name, "")
                     : task.OpenOutputFile(options, AFile.Options, AFile.Name, "");
      } catch (const FFmpegException& e) {
        task.FLastErrMsg = e.what();
        ret = -1;
      }
      options.uninit(task);
      if (ret < 0) std::fprintf(stderr, "%s: %s\n", AFile.Name.c_str(), task.FLastErrMsg.Get().c_str());
      return ret >= 0;
    };
    for (const TFile& input : inputs)
      if (!open(input, true)) return 1;
    if (!open(output, false)) return 1;

    if (progress)
      task.OnProgress = [](TObjectBase*, int, int AFrame, int AFps, float, float ABitRate, int64_t ASize,
                           int64_t ADuration, int64_t) {
        std::fprintf(stderr, "frame=%d fps=%d size=%lld time=%.3f bitrate=%.1f\n", AFrame, AFps,
                     static_cast<long long>(ASize), ADuration / 1e6, ABitRate);
      };

    if (hooks) {
      task.OnInputVideoHook = [](TObjectBase*, TBitmap*, int, int64_t, bool& AUpdate, bool&) { AUpdate = false; };
      task.OnOutputFrameHook = [](TObjectBase*, AVFrame*, AVPixelFormat, int, int, int, int64_t) {};
    }

    // The end of the run wakes the main thread at once; between, it only
    // looks for Ctrl+C now and then (its CPU counts in the benchmarks).
    std::mutex endLock;
    std::condition_variable ended;
    bool terminated = false;
    // The flag changes under endLock, the lock the wait below tests it under, so an end that comes
    // before the wait starts is not missed. The lambda refers to locals declared after task, which
    // are destroyed before it, so no call may still be running when this block ends.
    task.OnTerminate = [&](TObjectBase*) {
      std::lock_guard<std::mutex> guard(endLock);
      terminated = true;
      ended.notify_all();
    };
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    task.StartConvert(true);
    for (;;) {
      {
        // The lock's scope closes before Stop is called: OnTerminate needs endLock, and a Stop
        // that waited for the worker while holding it could deadlock.
        std::unique_lock<std::mutex> lock(endLock);
        if (ended.wait_for(lock, std::chrono::milliseconds(200), [&] { return terminated; })) break;
      }
      // A second way out, for a task that is no longer converting although the flag was not seen
      // set.
      if (!task.Converting()) break;
      if (GStopRequested) {
        task.Stop(true);
        break;
      }
    }
    task.Stop(true);
    // Only a recorded exception makes the run a failure; a run ended by Ctrl+C without one still
    // exits with 0.
    if (task.FatalException())
      std::fprintf(stderr, "tamblor-bench-convert: %s\n", task.FatalMessage().c_str());
    else
      status = 0;
  }
  // Flushed while the callback is still installed, so that pending lines have somewhere to go.
  log->Flush();
  log->SetOnLog(nullptr);
  return status;
}
