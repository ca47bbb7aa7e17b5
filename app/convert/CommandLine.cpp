/*
 * Turns argv into a TCommandLine in one pass from left to right, then checks that what was
 * gathered makes a runnable task. Inputs and outputs are kept in the order given, and an options
 * or presets argument changes the newest entry of its list, so argument order matters. The first
 * problem ends the pass with false and a message in AError; the caller prints that message
 * together with the usage text.
 */
#include "app/convert/CommandLine.h"

#include <charconv>
#include <cstring>

// Returns a string literal, so the caller must not free it. The defaults named in it (info, 500)
// are written out by hand and have to change together with the initial values in TCommandLine.
const char* UsageText() {
  return "Usage: tamblor-convert --input NAME [--input-options STR] [--input-presets FILE]\n"
         "                       [--input ...] --output NAME [--output-options STR]\n"
         "                       [--output-presets FILE] [--output ...] [options]\n"
         "\n"
         "Runs one conversion task of the engine: every input and output is a file\n"
         "name (or a device or lavfi source) with its own argument string in the\n"
         "engine's FFmpeg-style syntax, e.g. --input-options \"-f lavfi\" or\n"
         "--output-options \"-c:v libx264rgb -preset ultrafast -g 15\". The option\n"
         "and presets arguments apply to the --input or --output before them.\n"
         "The screen and the default sound source are the input \"video=0:audio=-1\"\n"
         "with --input-options \"-f gdicapture -framerate 15\" (and the recorder's\n"
         "other device options, such as -capture_offset X,Y -s W,H).\n"
         "\n"
         "Options:\n"
         "  --input NAME             add an input\n"
         "  --input-options STR      argument string of that input\n"
         "  --input-presets FILE     presets file (key=value lines) of that input\n"
         "  --output NAME            add an output\n"
         "  --output-options STR     argument string of that output\n"
         "  --output-presets FILE    presets file of that output\n"
         "  --loglevel LEVEL         quiet, panic, fatal, error, warning, info (default),\n"
         "                           verbose, debug, trace, or FFmpeg's number\n"
         "  --info                   open the inputs, print their file information, exit\n"
         "  --progress-interval MS   least time between two progress lines (default 500,\n"
         "                           at least 10)\n"
         "  --preview                show the pictures being encoded in a preview window\n"
         "                           (at most ten a second; needs $DISPLAY)\n"
         "  --preview-audio          play the sound being encoded on the default sound\n"
         "                           output (PulseAudio)\n"
         "  --libav FOLDER           load the FFmpeg libraries from FOLDER when there\n"
         "                           (default: \"LibAV\" beside this program, else the system)\n"
         "  --help                   show this text\n"
         "  --version                show the program's version\n"
         "\n"
         "Log lines go to standard error; the progress line (updated in place on a\n"
         "terminal) and the termination report go to standard output.\n"
         "While it runs, keys on standard input: p pause, r resume, s single step,\n"
         "q stop. Ctrl+C (SIGINT) and SIGTERM stop gracefully, so the output is\n"
         "finished and playable; a second Ctrl+C ends the program at once.\n"
         "\n"
         "Exit status: 0 when the task ended without an error (finished, or stopped on\n"
         "request with its files finished), 1 when it failed, 2 on bad usage.\n";
}

bool ParseCommandLine(int argc, char** argv, TCommandLine& AResult, std::string& AError) {
  // A reused AResult starts from the defaults again, so files from an earlier call can't pile up.
  // After a false return it holds whatever was read before the error.
  AResult = TCommandLine();
  // Advances the loop's own index through the reference, so the loop doesn't see the value again
  // as an argument. The next word is taken whatever it looks like, which lets "-f lavfi" be a
  // value although it starts with a dash.
  auto value = [&](int& i, const char* AName) -> const char* {
    if (i + 1 >= argc) {
      AError = std::string(AName) + " needs a value";
      return nullptr;
    }
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    const char* v = nullptr;
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      AResult.Help = true;
    } else if (std::strcmp(arg, "--version") == 0) {
      AResult.Version = true;
    } else if (std::strcmp(arg, "--info") == 0) {
      AResult.Info = true;
    } else if (std::strcmp(arg, "--preview") == 0) {
      AResult.PreviewVideo = true;
    } else if (std::strcmp(arg, "--preview-audio") == 0) {
      AResult.PreviewAudio = true;
    } else if (std::strcmp(arg, "--input") == 0 || std::strcmp(arg, "--output") == 0) {
      // The third character tells the two names apart: 'i' in "--input", 'o' in "--output". The
      // new entry starts with empty options and presets, to be filled by later arguments.
      if (!(v = value(i, arg))) return false;
      (arg[2] == 'i' ? AResult.Inputs : AResult.Outputs).push_back({v, "", ""});
    } else if (std::strcmp(arg, "--input-options") == 0 || std::strcmp(arg, "--input-presets") == 0 ||
               std::strcmp(arg, "--output-options") == 0 || std::strcmp(arg, "--output-presets") == 0) {
      auto& files = arg[2] == 'i' ? AResult.Inputs : AResult.Outputs;
      // Checked before the value is fetched, because back() on an empty vector is undefined.
      // Inputs and outputs are tracked apart: after "--input a --output b", an "--input-options"
      // still goes to a. Given twice for one file, the later value replaces the earlier.
      if (files.empty()) {
        AError = std::string(arg) + " must follow " + (arg[2] == 'i' ? "--input" : "--output");
        return false;
      }
      if (!(v = value(i, arg))) return false;
      (std::strstr(arg, "-options") ? files.back().Options : files.back().PresetsFile) = v;
    } else if (std::strcmp(arg, "--loglevel") == 0) {
      if (!(v = value(i, arg))) return false;
      AResult.LogLevel = v;
    } else if (std::strcmp(arg, "--libav") == 0) {
      if (!(v = value(i, arg))) return false;
      AResult.LibAVFolder = v;
    } else if (std::strcmp(arg, "--progress-interval") == 0) {
      if (!(v = value(i, arg))) return false;
      const char* end = v + std::strlen(v);
      // The whole word must be a number that fits an int. "250" leaves at equal to end and passes;
      // "250ms" stops at the m, and an empty word or one too large for int sets error, so these
      // are refused.
      const auto [at, error] = std::from_chars(v, end, AResult.ProgressIntervalMs);
      if (error != std::errc() || at != end || AResult.ProgressIntervalMs < 0) {
        AError = std::string("--progress-interval takes milliseconds, not \"") + v + "\"";
        return false;
      }
    } else {
      AError = std::string("unknown argument \"") + arg + "\"";
      return false;
    }
  }
  // Help and version need no files, so they leave before the checks below. The loop has finished
  // by then, so an unknown argument beside --help still fails.
  if (AResult.Help || AResult.Version) return true;
  if (AResult.Inputs.empty()) {
    AError = "at least one --input is needed";
    return false;
  }
  // With --info the inputs are only opened and described, so a missing output is accepted.
  if (!AResult.Info && AResult.Outputs.empty()) {
    AError = "at least one --output is needed";
    return false;
  }
  return true;
}
