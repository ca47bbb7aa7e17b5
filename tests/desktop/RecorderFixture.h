// A recorder of the test's own, driven as a user drives it on the headless
// desktop: a copy of the program in a private folder (its settings file
// lies beside it), a private home and runtime folder (so the
// single-instance lock is the test's).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "DesktopTestSupport.h"

namespace desktop_test {

// The main window's size in physical pixels and its title bar's height.
constexpr int MainWidth = 692, MainHeight = 154, TitleHeight = 26;
// The session log, mirrored on standard error: a recording started.
constexpr const char* StartedLine = "tamblor: ***Can do convert.";

inline void Click(int AX, int AY, int AButton = 1) {
  Xdo("mousemove " + std::to_string(AX) + " " + std::to_string(AY) + " click " + std::to_string(AButton));
}

class TRecorderFixture : public ::testing::Test {
protected:
  // AFolderName: what the test's temporary folder is called after.
  explicit TRecorderFixture(const char* AFolderName) : FFolder(AFolderName) {}

  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "start the desktop with scripts/desktop-start";
    FProgram = FFolder.Path() / "bin" / "tamblor";
    std::filesystem::create_directories(FProgram.parent_path());
    std::filesystem::copy_file(TAMBLOR_RECORDER, FProgram);
    std::filesystem::create_directories(Videos());
    std::filesystem::create_directories(FFolder.Path() / "run");
    chmod((FFolder.Path() / "run").c_str(), 0700);
  }

  std::filesystem::path Home() const { return FFolder.Path() / "home"; }
  std::filesystem::path Videos() const { return Home() / "Videos"; }
  // The standard output and error of run AIndex.
  std::filesystem::path Output(int AIndex) const { return FFolder.Path() / ("out" + std::to_string(AIndex) + ".log"); }
  std::string Log(int AIndex) const { return ReadAll(Output(AIndex)); }

  // Starts the recorder as run AIndex; AEnvironment: more "NAME=value"
  // entries (see TChildProcess::Start).
  bool Launch(TChildProcess& AProcess, int AIndex = 0, const std::vector<std::string>& AEnvironment = {}) {
    // The recorder's own (Chinese) texts, which the tests look windows up by.
    std::vector<std::string> environment{"LANG=zh_CN.UTF-8",
                                         "LC_ALL",
                                         "LC_MESSAGES",
                                         "LANGUAGE",
                                         "HOME=" + Home().string(),
                                         "XDG_RUNTIME_DIR=" + (FFolder.Path() / "run").string(),
                                         "XDG_CONFIG_HOME=" + (Home() / ".config").string()};
    environment.insert(environment.end(), AEnvironment.begin(), AEnvironment.end());
    return AProcess.Start({FProgram.string()}, environment, Output(AIndex).string());
  }

  // How many recordings run AIndex has started.
  size_t StartCount(int AIndex = 0) const {
    const std::string text = Log(AIndex);
    size_t count = 0;
    for (size_t at = text.find(StartedLine); at != std::string::npos; at = text.find(StartedLine, at + 1)) ++count;
    return count;
  }

  void WriteSettings(const std::filesystem::path& AFolder) const {
    std::ofstream(FProgram.parent_path() / "setting.ini") << "[set]\npath=" << AFolder.string() << "\n";
  }

  TTempFolder FFolder;
  std::filesystem::path FProgram;
};

}  // namespace desktop_test
