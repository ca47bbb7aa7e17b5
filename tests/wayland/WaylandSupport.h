// Tests on the headless Wayland desktop of scripts/wayland-desktop-start:
// they run as the desktop's user (scripts/wayland-run), show
// tamblor-wl-pattern full screen and record it through the capture device's
// portal source. Include after gtest.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../desktop/DesktopTestSupport.h"

namespace wayland_test {

// The pattern client's picture on the 1280x720 desktop (pattern_client.c):
// quadrants red, green / blue, white; a black square in the band of rows
// SquareTop .. SquareTop + 63; the frame counter in the 32 rows at the top.
constexpr int ScreenWidth = 1280, ScreenHeight = 720;
constexpr int SquareTop = (ScreenHeight - 64) / 2, SquareBottom = SquareTop + 64;
constexpr int CounterRows = 32;

// 0xRRGGBB of the quadrant at (x, y) of a monitor of AWidth x AHeight (the
// desktop's first without them); black off the monitor.
inline uint32_t QuadrantColour(int AX, int AY, int AWidth = ScreenWidth, int AHeight = ScreenHeight) {
  if (AX < 0 || AY < 0 || AX >= AWidth || AY >= AHeight) return 0x000000;
  const bool right = AX >= (AWidth + 1) / 2, bottom = AY >= (AHeight + 1) / 2;
  if (!bottom) return right ? 0x00FF00 : 0xFF0000;
  return right ? 0xFFFFFF : 0x0000FF;
}

// 0xRRGGBB of a BGR0 frame's pixel.
inline uint32_t PixelOf(const uint8_t* AFrame, int AStride, int AX, int AY) {
  const uint8_t* p = AFrame + static_cast<size_t>(AY) * static_cast<size_t>(AStride) + static_cast<size_t>(AX) * 4;
  return uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

// The pattern client, beside the test's own program (scripts/wayland-run
// runs both from the desktop's folder).
inline std::string PatternClient() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tamblor-wl-pattern").string();
}

// tamblor-wl-pattern full screen for the test, with AArguments; ready once
// its first frame is on the screen.
class TPatternClient {
public:
  bool Start(const std::vector<std::string>& AArguments) {
    char name[] = "/tmp/tamblor-wl-pattern-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) return false;
    ::close(fd);
    FOutput = name;
    std::vector<std::string> arguments{PatternClient()};
    arguments.insert(arguments.end(), AArguments.begin(), AArguments.end());
    if (!FProcess.Start(arguments, {}, FOutput)) return false;
    return desktop_test::WaitUntil(
        [&] {
          std::ifstream output(FOutput);
          std::string line;
          while (std::getline(output, line))
            if (line.starts_with("ready")) return true;
          return false;
        },
        10000);
  }
  ~TPatternClient() {
    FProcess.Stop();
    if (!FOutput.empty()) std::filesystem::remove(FOutput);
  }

private:
  desktop_test::TChildProcess FProcess;
  std::string FOutput;
};

// A new output of the test desktop, right of the first, of the size AMode
// ("1280x720") and with the focus, so that a full-screen client opens
// there; the desktop's chooser answers with it while the object lasts. It
// is disabled again, and the focus given back to the first, at the end.
class TSecondOutput {
public:
  // False, with the desktop's outputs in AListing, when none was made.
  bool Create(const std::string& AMode, std::string& AListing) {
    const std::string before = CommandOutput("swaymsg -t get_outputs -r");
    CommandOutput("swaymsg create_output");
    AListing = CommandOutput("swaymsg -t get_outputs -r");
    for (int n = 2; n < 10 && FName.empty(); ++n) {
      const std::string name = "HEADLESS-" + std::to_string(n);
      if (AListing.find('"' + name + '"') != std::string::npos && before.find('"' + name + '"') == std::string::npos)
        FName = name;
    }
    if (FName.empty()) return false;
    CommandOutput("swaymsg output " + FName + " mode " + AMode + "@60Hz position " + std::to_string(ScreenWidth) +
                  " 0; swaymsg focus output " + FName);
    std::ofstream(ChoiceFile()) << FName << "\n";
    return true;
  }
  ~TSecondOutput() {
    std::filesystem::remove(ChoiceFile());
    if (!FName.empty()) CommandOutput("swaymsg output " + FName + " disable; swaymsg focus output HEADLESS-1");
  }
  const std::string& Name() const { return FName; }
  // From now on the chooser answers with the first output again.
  void ChooseTheFirst() const { std::filesystem::remove(ChoiceFile()); }

private:
  static std::filesystem::path ChoiceFile() {
    return std::filesystem::path(std::getenv("XDG_RUNTIME_DIR")) / "chooser-output";
  }
  std::string FName;
};

// Removes the screen cast's node from PipeWire, as when the compositor's
// side of the sharing ends; false (with PipeWire's node list in AListing)
// when there is none.
inline bool DestroyScreenCastNode(std::string& AListing) {
  AListing = CommandOutput("pw-cli ls Node 2>/dev/null");
  int node = -1;
  for (size_t at = AListing.find("id "); at != std::string::npos; at = AListing.find("\n\tid ", at + 1)) {
    const size_t start = AListing.find("id ", at) + 3;
    const size_t next = AListing.find("\n\tid ", start);
    const std::string entry = AListing.substr(start, next == std::string::npos ? std::string::npos : next - start);
    if (entry.find("node.name = \"xdg-desktop-portal-wlr\"") != std::string::npos) node = std::atoi(entry.c_str());
  }
  return node >= 0 && std::system(("pw-cli destroy " + std::to_string(node) + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace wayland_test
