// The command line of tamblor-convert.
#pragma once

#include <string>
#include <vector>

struct TFileArgument {
  std::string Name;
  std::string Options;      // the engine's argument string
  std::string PresetsFile;  // empty: no presets
};

struct TCommandLine {
  std::vector<TFileArgument> Inputs;
  std::vector<TFileArgument> Outputs;
  std::string LogLevel = "info";
  std::string LibAVFolder;  // empty: "LibAV" beside the program
  int ProgressIntervalMs = 500;
  bool PreviewVideo = false;  // the task's own preview window
  bool PreviewAudio = false;  // play the encoder-bound sound
  bool Info = false;
  bool Help = false;
  bool Version = false;
};

// False with AError on bad usage.
bool ParseCommandLine(int argc, char** argv, TCommandLine& AResult, std::string& AError);
// The text of --help.
const char* UsageText();
