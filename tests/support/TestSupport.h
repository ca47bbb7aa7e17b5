// Small helpers shared by the unit and desktop tests.
#pragma once

#include <sys/wait.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

// Sets an environment variable while it lives (a test's own $DISPLAY or
// $PULSE_SERVER), then puts back what was there.
class TScopedEnvironment {
public:
  TScopedEnvironment(const char* AName, const std::string& AValue) : FName(AName) {
    if (const char* old = std::getenv(AName)) FOld = old;
    setenv(AName, AValue.c_str(), 1);
  }
  ~TScopedEnvironment() {
    if (FOld)
      setenv(FName, FOld->c_str(), 1);
    else
      unsetenv(FName);
  }
  TScopedEnvironment(const TScopedEnvironment&) = delete;
  TScopedEnvironment& operator=(const TScopedEnvironment&) = delete;

private:
  const char* FName;
  std::optional<std::string> FOld;
};

// A fresh folder under /tmp, removed with everything in it afterwards.
class TTempFolder {
public:
  explicit TTempFolder(const std::string& AName = "test") {
    std::string pattern = "/tmp/tamblor-" + AName + ".XXXXXX";
    if (mkdtemp(pattern.data())) FPath = pattern;
  }
  ~TTempFolder() {
    std::error_code ignored;
    if (!FPath.empty()) std::filesystem::remove_all(FPath, ignored);
  }
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;
  // Empty when the folder could not be made.
  const std::filesystem::path& Path() const { return FPath; }

private:
  std::filesystem::path FPath;
};

// Power of one frequency in a block of samples (Goertzel).
template <class TSample>
double ToneLevel(const std::vector<TSample>& ASamples, double AFrequency, double ARate) {
  const double coefficient = 2.0 * std::cos(2.0 * std::numbers::pi * AFrequency / ARate);
  double s1 = 0, s2 = 0;
  for (TSample sample : ASamples) {
    const double s0 = static_cast<double>(sample) + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

// What a shell command wrote to its standard output, byte for byte, and how it
// ended.
struct TCommandResult {
  std::string Output;
  int ExitCode = -1;  // -1: it could not be started or did not exit by itself
};

inline TCommandResult RunCommand(const std::string& ACommand) {
  TCommandResult result;
  FILE* pipe = ::popen(ACommand.c_str(), "r");
  if (!pipe) return result;
  char buffer[65536];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.Output.append(buffer, n);
  const int status = ::pclose(pipe);
  if (status != -1 && WIFEXITED(status)) result.ExitCode = WEXITSTATUS(status);
  return result;
}

inline std::string CommandOutput(const std::string& ACommand) { return RunCommand(ACommand).Output; }

// The same as bytes: decoded pictures and samples.
inline std::vector<uint8_t> CommandBytes(const std::string& ACommand) {
  const std::string output = CommandOutput(ACommand);
  return std::vector<uint8_t>(output.begin(), output.end());
}

// A whole file, byte for byte; empty when it cannot be read.
inline std::string ReadAll(const std::filesystem::path& APath) {
  std::ifstream file(APath, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}
