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

// 0xRRGGBB of the quadrant at (x, y) of the screen; black off the screen.
inline uint32_t QuadrantColour(int AX, int AY) {
  if (AX < 0 || AY < 0 || AX >= ScreenWidth || AY >= ScreenHeight) return 0x000000;
  const bool right = AX >= ScreenWidth / 2, bottom = AY >= ScreenHeight / 2;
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
