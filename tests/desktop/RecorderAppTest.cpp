// The recorder driven as a user drives it, on the headless desktop: xdotool
// clicks and keys, windows found by the program's process id.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "DesktopTestSupport.h"

using namespace desktop_test;

namespace {

struct TGeometry {
  int X = 0, Y = 0, Width = 0, Height = 0;
};

std::string Run(const std::string& ACommand) {
  std::string output;
  if (FILE* pipe = popen(ACommand.c_str(), "r")) {
    std::array<char, 512> buffer;
    while (fgets(buffer.data(), buffer.size(), pipe)) output += buffer.data();
    pclose(pipe);
  }
  return output;
}

void Xdo(const std::string& AArguments) { Run("xdotool " + AArguments + " 2>/dev/null"); }

std::vector<std::string> VisibleWindows(pid_t APid, const std::string& AName = std::string()) {
  std::stringstream list(Run("xdotool search --onlyvisible --pid " + std::to_string(APid) +
                             (AName.empty() ? std::string() : " --name '" + AName + "'") + " 2>/dev/null"));
  std::vector<std::string> windows;
  for (std::string id; list >> id;) windows.push_back(id);
  return windows;
}

TGeometry GeometryOf(const std::string& AWindow) {
  std::stringstream shell(Run("xdotool getwindowgeometry --shell " + AWindow));
  TGeometry geometry;
  for (std::string line; std::getline(shell, line);) {
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    const int value = std::atoi(line.c_str() + equals + 1);
    if (key == "X") geometry.X = value;
    if (key == "Y") geometry.Y = value;
    if (key == "WIDTH") geometry.Width = value;
    if (key == "HEIGHT") geometry.Height = value;
  }
  return geometry;
}

// The visible window of APid with this size, or "".
std::string WindowOfSize(pid_t APid, int AWidth, int AHeight) {
  for (const std::string& window : VisibleWindows(APid)) {
    const TGeometry geometry = GeometryOf(window);
    if (geometry.Width == AWidth && geometry.Height == AHeight) return window;
  }
  return {};
}

std::string ReadAll(const std::filesystem::path& APath) {
  std::ifstream file(APath, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

void Click(int AX, int AY, int AButton = 1) {
  Xdo("mousemove " + std::to_string(AX) + " " + std::to_string(AY) + " click " + std::to_string(AButton));
}

void Drag(int AX, int AY, int ADX, int ADY) {
  Xdo("mousemove " + std::to_string(AX) + " " + std::to_string(AY) + " mousedown 1");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Xdo("mousemove " + std::to_string(AX + ADX / 2) + " " + std::to_string(AY + ADY / 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Xdo("mousemove " + std::to_string(AX + ADX) + " " + std::to_string(AY + ADY));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Xdo("mouseup 1");
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
}

constexpr int MainWidth = 692, MainHeight = 154, TitleHeight = 26;
// Said on standard error for each recording request of a build whose
// engine cannot record (the libraries do not load).
constexpr const char* RequestLine = "tamblor: This build of Tamblor has no encoder component";

// One recorder of the test's own: a copy of the program in a private
// folder (its settings file lies beside it), a private home and runtime
// folder (so the single-instance lock is the test's).
class RecorderApp : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "start the desktop with scripts/desktop-start";
    FProgram = FFolder.Path() / "bin" / "tamblor";
    std::filesystem::create_directories(FProgram.parent_path());
    std::filesystem::copy_file(TAMBLOR_RECORDER, FProgram);
    std::filesystem::create_directories(Home() / "Videos");
    std::filesystem::create_directories(FFolder.Path() / "run");
    chmod((FFolder.Path() / "run").c_str(), 0700);
  }

  std::filesystem::path Home() const { return FFolder.Path() / "home"; }
  std::filesystem::path Output(int AIndex) const { return FFolder.Path() / ("out" + std::to_string(AIndex) + ".log"); }

  bool Launch(TChildProcess& AProcess, int AIndex = 0) {
    return AProcess.Start({FProgram.string()},
                          {"HOME=" + Home().string(), "XDG_RUNTIME_DIR=" + (FFolder.Path() / "run").string(),
                           "XDG_CONFIG_HOME=" + (Home() / ".config").string()},
                          Output(AIndex).string());
  }

  // Starts the recorder and waits for its main window.
  std::string StartMain(TChildProcess& AProcess, int AIndex = 0) {
    if (!Launch(AProcess, AIndex)) return {};
    std::string window;
    WaitUntil([&] { return !(window = WindowOfSize(AProcess.Pid(), MainWidth, MainHeight)).empty(); }, 10000);
    return window;
  }

  size_t RequestCount(int AIndex = 0) const {
    const std::string text = ReadAll(Output(AIndex));
    size_t count = 0;
    for (size_t at = text.find(RequestLine); at != std::string::npos; at = text.find(RequestLine, at + 1)) ++count;
    return count;
  }

  // The failure's message box (the engine refuses the task), closed again.
  bool DismissMessageBox(pid_t APid, const std::string& AMainWindow) {
    std::string box;
    const bool shown = WaitUntil([&] {
      for (const std::string& window : VisibleWindows(APid))
        if (window != AMainWindow && GeometryOf(window).Width > 100 && GeometryOf(window).Width < 600) box = window;
      return !box.empty();
    });
    if (!shown) return false;
    Xdo("windowactivate --sync " + box);
    Xdo("key Return");
    return WaitUntil([&] {
      const auto windows = VisibleWindows(APid);
      return std::find(windows.begin(), windows.end(), box) == windows.end();
    });
  }

  TTempFolder FFolder{"recorder"};
  std::filesystem::path FProgram;
};

}  // namespace

TEST_F(RecorderApp, MainWindowOpensCentredAndCreatesItsSettingsFile) {
  TChildProcess app;
  const std::string window = StartMain(app);
  ASSERT_FALSE(window.empty()) << ReadAll(Output(0));
  const TGeometry geometry = GeometryOf(window);
  EXPECT_EQ(geometry.X, (1920 - MainWidth) / 2);
  EXPECT_EQ(geometry.Y, (1080 - MainHeight) / 2);
  EXPECT_EQ(ReadAll(FProgram.parent_path() / "setting.ini"), "[set]\npath=" + (Home() / "Videos").string() + "\n");
  // Ended by the termination signal as by closing: cleanly.
  kill(app.Pid(), SIGTERM);
  EXPECT_TRUE(WaitUntil([&] { return !app.Running(); }, 5000));
  EXPECT_EQ(app.ExitCode(), 0);
}

TEST_F(RecorderApp, SecondInstanceIsTurnedAwayUntilTheFirstIsGone) {
  TChildProcess first, second, third;
  ASSERT_FALSE(StartMain(first).empty());
  ASSERT_TRUE(Launch(second, 1));
  std::string box;
  ASSERT_TRUE(WaitUntil([&] {
    const auto windows = VisibleWindows(second.Pid(), "提示");
    if (!windows.empty()) box = windows.front();
    return !box.empty();
  }, 10000));
  EXPECT_TRUE(WindowOfSize(second.Pid(), MainWidth, MainHeight).empty());
  Xdo("windowactivate --sync " + box);
  Xdo("key Return");
  ASSERT_TRUE(WaitUntil([&] { return !second.Running(); }, 5000));
  EXPECT_EQ(second.ExitCode(), 0);
  EXPECT_TRUE(first.Running());

  first.Kill();
  EXPECT_FALSE(StartMain(third, 2).empty()) << ReadAll(Output(2));
}

TEST_F(RecorderApp, HotkeyReachesTheRecorderHiddenInTheTrayAndTheTrayShowsItAgain) {
  TChildProcess app;
  const std::string window = StartMain(app);
  ASSERT_FALSE(window.empty());
  const TGeometry main = GeometryOf(window);
  // The close button at the right of the title bar sends it to the tray.
  Click(main.X + MainWidth - 17, main.Y + TitleHeight / 2);
  ASSERT_TRUE(WaitUntil([&] { return WindowOfSize(app.Pid(), MainWidth, MainHeight).empty(); }));
  EXPECT_TRUE(app.Running());

  Xdo("key ctrl+F12");
  ASSERT_TRUE(WaitUntil([&] { return RequestCount() == 1; })) << ReadAll(Output(0));
  EXPECT_NE(ReadAll(Output(0)).find("tamblor: FFmpeg libraries not loaded."), std::string::npos);
  ASSERT_TRUE(DismissMessageBox(app.Pid(), window));
  // Another modifier is another key.
  Xdo("key ctrl+shift+F12");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(RequestCount(), 1u);

  // A click on the tray icon brings the window back where it was.
  std::string tray;
  ASSERT_TRUE(WaitUntil([&] { return !(tray = WindowOfSize(app.Pid(), 22, 22)).empty(); })) << "no tray icon";
  const TGeometry icon = GeometryOf(tray);
  Click(icon.X + icon.Width / 2, icon.Y + icon.Height / 2);
  ASSERT_TRUE(WaitUntil([&] { return !WindowOfSize(app.Pid(), MainWidth, MainHeight).empty(); }));

  // "退出", the last entry of the tray menu, ends the program.
  Click(icon.X + icon.Width / 2, icon.Y + icon.Height / 2, 3);
  std::string menu;
  ASSERT_TRUE(WaitUntil([&] {
    for (const std::string& shown : VisibleWindows(app.Pid())) {
      const TGeometry geometry = GeometryOf(shown);
      if (geometry.Width > 60 && geometry.Width < 400 && geometry.Height > 40 && geometry.Height < 200) menu = shown;
    }
    return !menu.empty();
  })) << "no tray menu";
  const TGeometry entries = GeometryOf(menu);
  Click(entries.X + entries.Width / 2, entries.Y + entries.Height - 14);
  EXPECT_TRUE(WaitUntil([&] { return !app.Running(); }, 5000));
  EXPECT_EQ(app.ExitCode(), 0);
}

TEST_F(RecorderApp, AreaOverlayOpensCentredMovesResizesAndCancelsWithoutARequest) {
  TChildProcess app;
  const std::string window = StartMain(app);
  ASSERT_FALSE(window.empty());
  const TGeometry main = GeometryOf(window);
  const int areaX = main.X + 213 + 37, areaY = main.Y + TitleHeight + 8 + 17;
  // Half the screen inside, a 2-pixel border around it.
  constexpr int OverlayWidth = 960 + 4, OverlayHeight = 540 + 4;
  auto overlay = [&] { return WindowOfSize(app.Pid(), OverlayWidth, OverlayHeight); };

  for (const char* cancel : {"Escape", "right button"}) {
    Click(areaX, areaY);
    std::string shown;
    ASSERT_TRUE(WaitUntil([&] { return !(shown = overlay()).empty(); })) << cancel;
    TGeometry bounds = GeometryOf(shown);
    EXPECT_EQ(bounds.X, (1920 - OverlayWidth) / 2) << cancel;
    EXPECT_EQ(bounds.Y, (1080 - OverlayHeight) / 2) << cancel;

    // The interior moves it; 5 pixels inside the left edge resizes from the left.
    Drag(bounds.X + 400, bounds.Y + 300, 100, 50);
    TGeometry moved = GeometryOf(shown);
    EXPECT_EQ(moved.X, bounds.X + 100);
    EXPECT_EQ(moved.Y, bounds.Y + 50);
    EXPECT_EQ(moved.Width, OverlayWidth);
    Drag(moved.X + 5, moved.Y + 200, -60, 0);
    TGeometry resized = GeometryOf(shown);
    EXPECT_EQ(resized.X, moved.X - 60);
    EXPECT_EQ(resized.Width, OverlayWidth + 60);
    EXPECT_EQ(resized.Y, moved.Y);
    EXPECT_EQ(resized.Height, OverlayHeight);

    if (std::string(cancel) == "Escape")
      Xdo("key Escape");
    else
      Click(resized.X + 300, resized.Y + 300, 3);
    EXPECT_TRUE(WaitUntil([&] { return overlay().empty() && WindowOfSize(app.Pid(), OverlayWidth + 60, OverlayHeight).empty(); })) << cancel;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(RequestCount(), 0u);

  // A double-click confirms: the request is made (and refused by this build).
  Click(areaX, areaY);
  std::string shown;
  ASSERT_TRUE(WaitUntil([&] { return !(shown = overlay()).empty(); }));
  const TGeometry bounds = GeometryOf(shown);
  Xdo("mousemove " + std::to_string(bounds.X + 500) + " " + std::to_string(bounds.Y + 400) +
      " click --repeat 2 --delay 80 1");
  EXPECT_TRUE(WaitUntil([&] { return RequestCount() == 1; })) << ReadAll(Output(0));
  EXPECT_TRUE(DismissMessageBox(app.Pid(), window));
}
