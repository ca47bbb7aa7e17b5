// Every program answers --help and --version, on standard output with
// status 0, also without a desktop.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include "tests/support/TestSupport.h"

namespace {

// Standard output and exit status of a command run without a desktop.
std::pair<std::string, int> RunProgram(const std::string& AProgram, const std::string& AArgument) {
  const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY '" + AProgram + "' " + AArgument + " 2>/dev/null";
  const TCommandResult result = RunCommand(command);
  return {result.Output, result.ExitCode};
}

}  // namespace

TEST(ProgramVersion, EveryProgramAnswersHelpAndVersion) {
  const struct {
    const char* Path;
    const char* Name;
  } programs[] = {
      {TAMBLOR_RECORDER, "tamblor"}, {TAMBLOR_CONVERT, "tamblor-convert"}, {TAMBLOR_LIBINFO, "tamblor-libinfo"}};
  for (const auto& program : programs) {
    SCOPED_TRACE(program.Name);
    const auto [version, versionStatus] = RunProgram(program.Path, "--version");
    EXPECT_EQ(versionStatus, 0);
    EXPECT_EQ(version, std::string(program.Name) + " " + TAMBLOR_VERSION + "\n");
    const auto [help, helpStatus] = RunProgram(program.Path, "--help");
    EXPECT_EQ(helpStatus, 0);
    EXPECT_EQ(help.rfind("Usage: " + std::string(program.Name) + " ", 0), 0u) << help;
  }
}
