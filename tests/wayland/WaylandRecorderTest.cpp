// The recorder on the Wayland desktop, driven as a user drives it (through
// XWayland, where its window and keys are): what it tells the user when the
// desktop refuses to share the screen or stops sharing it, and the file it
// leaves. Runs as the desktop's user beside a copy of the recorder
// (scripts/wayland/tests installs both).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "../unit/RunTestSupport.h"
#include "WaylandSupport.h"

using namespace desktop_test;
using namespace wayland_test;

namespace {

class WaylandRecorder : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("WAYLAND_DISPLAY"), nullptr) << "run on the Wayland desktop: scripts/wayland/tests";
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the Wayland desktop needs Xwayland (--xwayland)";
    const std::filesystem::path recorder = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tamblor";
    ASSERT_TRUE(std::filesystem::exists(recorder)) << recorder;
    // A copy of its own: its settings file lies beside it.
    FProgram = FFolder.Path() / "bin" / "tamblor";
    std::filesystem::create_directories(FProgram.parent_path());
    std::filesystem::copy_file(recorder, FProgram);
    std::filesystem::create_directories(Videos());
    // The note on hotkeys said already: only its own test wants it.
    WriteSettings("hotkeys_notice=shown\n");
  }

  void WriteSettings(const std::string& AMore) const {
    std::ofstream(FProgram.parent_path() / "setting.ini") << "[set]\npath=" << Videos().string() << "\n" << AMore;
  }
  std::string Settings() const { return ReadAll(FProgram.parent_path() / "setting.ini"); }

  std::filesystem::path Videos() const { return FFolder.Path() / "videos"; }
  std::filesystem::path LogFile(int AIndex = 0) const {
    return FFolder.Path() / ("recorder" + std::to_string(AIndex) + ".log");
  }
  std::string Log(int AIndex = 0) const { return ReadAll(LogFile(AIndex)); }

  size_t VisibleWindows() const {
    std::stringstream ids(
        CommandOutput("xdotool search --onlyvisible --pid " + std::to_string(FApp.Pid()) + " 2>/dev/null"));
    size_t shown = 0;
    for (std::string id; ids >> id;) ++shown;
    return shown;
  }

  // Starts the recorder; its window's id once it is up.
  std::string Launch(int AIndex = 0) {
    if (!FApp.Start(
            {FProgram.string()},
            {"QT_QPA_PLATFORM=xcb", "LANG=en_US.UTF-8", "LC_ALL", "LANGUAGE", "HOME=" + FFolder.Path().string()},
            LogFile(AIndex).string()))
      return {};
    std::string window;
    WaitUntil(
        [&] {
          std::stringstream ids(
              CommandOutput("xdotool search --onlyvisible --pid " + std::to_string(FApp.Pid()) + " 2>/dev/null"));
          ids >> window;
          return !window.empty();
        },
        15000);
    return window;
  }

  // Ctrl+F12 in the recorder's window: XWayland hands keys only to the
  // window that has the focus.
  void StartFullScreen(const std::string& AWindow) {
    CommandOutput("xdotool windowfocus " + AWindow + " 2>/dev/null");
    CommandOutput("xdotool key --window " + AWindow + " ctrl+F12 2>/dev/null");
  }

  // Every file in the videos folder, hidden ones too.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Videos())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  void ClickAreaButton(const std::string& AWindow) {
    std::stringstream shell(CommandOutput("xdotool getwindowgeometry --shell " + AWindow));
    int x = 0, y = 0;
    for (std::string line; std::getline(shell, line);) {
      if (line.rfind("X=", 0) == 0) x = std::atoi(line.c_str() + 2);
      if (line.rfind("Y=", 0) == 0) y = std::atoi(line.c_str() + 2);
    }
    CommandOutput("xdotool mousemove " + std::to_string(x + 250) + " " + std::to_string(y + 51) + " click 1");
  }

  // The area button of AWindow; true once a window of the recorder shows
  // at APosition with AGeometry (xdotool's words).
  bool OpenOverlay(const std::string& AWindow, const std::string& APosition, const std::string& AGeometry) {
    ClickAreaButton(AWindow);
    return WaitUntil(
        [&] {
          const std::string shown =
              CommandOutput("xdotool search --onlyvisible --name Tamblor getwindowgeometry %@ 2>/dev/null");
          for (size_t at = shown.find(APosition); at != std::string::npos; at = shown.find(APosition, at + 1))
            if (shown.compare(shown.find('\n', at) + 1 + 2, AGeometry.size(), AGeometry) == 0) return true;
          return false;
        },
        10000);
  }

  // On the overlay over the monitor whose left edge is at AMonitorLeft: a
  // new frame drawn from outside the first one, from AFrom to ATo on that
  // monitor, a double-click inside it, two seconds of recording and
  // Ctrl+F11; AFile is the finished recording.
  void RecordFrame(const std::string& AWindow, int AMonitorLeft, std::pair<int, int> AFrom, std::pair<int, int> ATo,
                   std::string& AFile) {
    auto at = [&](int AX, int AY) { return std::to_string(AMonitorLeft + AX) + " " + std::to_string(AY); };
    const std::pair<int, int> middle{(AFrom.first + ATo.first) / 2, (AFrom.second + ATo.second) / 2};
    CommandOutput("xdotool mousemove " + at(AFrom.first, AFrom.second) + " mousedown 1");
    Sleep(100);
    CommandOutput("xdotool mousemove " + at(middle.first, middle.second));
    Sleep(50);
    CommandOutput("xdotool mousemove " + at(ATo.first, ATo.second));
    Sleep(100);
    CommandOutput("xdotool mouseup 1");
    Sleep(300);
    CommandOutput("xdotool mousemove " + at(middle.first, middle.second) + " click --repeat 2 --delay 80 1");
    ASSERT_TRUE(WaitUntil([&] { return Log().find("***Can do convert.") != std::string::npos; }, 20000)) << Log();
    Sleep(2000);
    CommandOutput("xdotool key --window " + AWindow + " ctrl+F11 2>/dev/null");
    ASSERT_TRUE(WaitUntil([&] { return Files().size() == 1 && Files().front()[0] != '.'; }, 20000));
    AFile = (Videos() / Files().front()).string();
  }

  // The recording is the frame AFrom .. ATo (corners included) of the
  // pattern client on a AWidth x AHeight monitor: its size, and the
  // pattern's colours at the frame's corners and a few pixels either side
  // of the quadrants' edge.
  void ExpectFrameOfPattern(const std::string& AFile, std::pair<int, int> AFrom, std::pair<int, int> ATo, int AWidth,
                            int AHeight) {
    const nlohmann::json probe = run_test::Probe(AFile);
    const nlohmann::json* video = probe.is_null() ? nullptr : run_test::StreamOf(probe, "video");
    ASSERT_TRUE(video) << "ffprobe cannot read " << AFile;
    const int width = (*video)["width"], height = (*video)["height"];
    EXPECT_EQ(width, ATo.first - AFrom.first + 1);
    EXPECT_EQ(height, ATo.second - AFrom.second + 1);
    const std::vector<uint8_t> frame = CommandBytes(
        "ffmpeg -v error -i '" + AFile + "' -vf 'select=eq(n\\,5)' -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
    ASSERT_EQ(frame.size(), size_t(width) * height * 3);
    const int edge = (AWidth + 1) / 2, row = (AFrom.second + ATo.second) / 2;
    for (const auto& [sx, sy] : {AFrom, std::pair{edge - 4, row}, std::pair{edge + 4, row}, ATo}) {
      const uint8_t* rgb = &frame[(size_t(sy - AFrom.second) * width + (sx - AFrom.first)) * 3];
      const uint32_t expected = QuadrantColour(sx, sy, AWidth, AHeight);
      EXPECT_NEAR(rgb[0], expected >> 16, 24) << sx << "," << sy;
      EXPECT_NEAR(rgb[1], (expected >> 8) & 0xFF, 24) << sx << "," << sy;
      EXPECT_NEAR(rgb[2], expected & 0xFF, 24) << sx << "," << sy;
    }
  }

  void AreaOnASecondMonitor(int AWidth, int AHeight) {
    const std::string size = std::to_string(AWidth) + "x" + std::to_string(AHeight);
    TSecondOutput second;
    std::string outputs;
    ASSERT_TRUE(second.Create(size, outputs)) << "no new output in:\n" << outputs;
    TPatternClient client;
    ASSERT_TRUE(client.Start({"--fps", "30"}));
    CommandOutput("swaymsg focus output HEADLESS-1");
    const std::string window = Launch();
    ASSERT_FALSE(window.empty()) << Log();
    ASSERT_TRUE(OpenOverlay(window, "Position: " + std::to_string(ScreenWidth) + ",0", "Geometry: " + size))
        << "no overlay over the second monitor:\n"
        << CommandOutput("xdotool search --onlyvisible --name Tamblor getwindowgeometry %@ 2>/dev/null");
    std::string file;
    ASSERT_NO_FATAL_FAILURE(RecordFrame(window, ScreenWidth, {100, 100}, {700, 260}, file));
    ExpectFrameOfPattern(file, {100, 100}, {700, 260}, AWidth, AHeight);
  }

  // Whether the desktop was started with global shortcuts.
  static bool ShortcutsDesktop() {
    const char* shortcuts = std::getenv("TAMBLOR_WAYLAND_SHORTCUTS");
    return shortcuts && std::string(shortcuts) == "1";
  }

  TTempFolder FFolder{"wlrecorder"};
  std::filesystem::path FProgram;
  TChildProcess FApp;
};

}  // namespace

TEST_F(WaylandRecorder, ScreenSharingEndedDuringARecordingIsToldAndTheFilePlays) {
  TPatternClient client;
  ASSERT_TRUE(client.Start({"--fps", "30"}));
  const std::string window = Launch();
  ASSERT_FALSE(window.empty()) << Log();
  StartFullScreen(window);
  ASSERT_TRUE(WaitUntil([&] { return Log().find("***Can do convert.") != std::string::npos; }, 20000)) << Log();
  Sleep(3000);
  std::string nodes;
  ASSERT_TRUE(DestroyScreenCastNode(nodes)) << "no screen-cast node in:\n" << nodes;

  // Told in words, in a box the user sees, and the recorder stays.
  ASSERT_TRUE(WaitUntil([&] { return Log().find("***Recording ended: ") != std::string::npos; }, 20000)) << Log();
  EXPECT_TRUE(WaitUntil([&] {
    return Log().find("The screen sharing ended (the desktop stopped sharing") != std::string::npos;
  })) << Log();
  EXPECT_TRUE(WaitUntil([&] { return VisibleWindows() >= 2; })) << "no message box beside the window";
  EXPECT_TRUE(FApp.Running());

  // The file is finished and plays up to the moment the sharing ended.
  ASSERT_TRUE(WaitUntil([&] { return Files().size() == 1 && Files().front()[0] != '.'; }, 20000));
  const std::string file = (Videos() / Files().front()).string();
  const nlohmann::json probe = run_test::Probe(file);
  ASSERT_FALSE(probe.is_null()) << "ffprobe cannot read " << file;
  EXPECT_TRUE(run_test::StreamOf(probe, "video") && run_test::StreamOf(probe, "audio"));
  EXPECT_GE(run_test::Number(probe["format"]["duration"]), 2.0);
  EXPECT_EQ(CommandOutput("ffmpeg -nostdin -v error -i '" + file + "' -f null - 2>&1"), "");
}

TEST_F(WaylandRecorder, RefusedScreenChoiceIsToldAndWritesNoFile) {
  // The test desktop's chooser refuses while this file exists, as a user
  // cancelling the desktop's dialog.
  const std::filesystem::path refuse = std::filesystem::path(std::getenv("XDG_RUNTIME_DIR")) / "refuse-chooser";
  std::ofstream{refuse};
  struct TRemove {
    std::filesystem::path Path;
    ~TRemove() { std::filesystem::remove(Path); }
  } remove{refuse};
  const std::string window = Launch();
  ASSERT_FALSE(window.empty()) << Log();
  StartFullScreen(window);
  ASSERT_TRUE(WaitUntil([&] { return Log().find("The desktop did not share the screen") != std::string::npos; }, 20000))
      << Log();
  EXPECT_NE(Log().find("the choice of screen was cancelled"), std::string::npos) << Log();
  // The area button asks the desktop before its overlay: the same words,
  // and no overlay.
  ClickAreaButton(window);
  EXPECT_TRUE(WaitUntil([&] {
    const std::string log = Log();
    return log.find("The desktop did not share the screen", log.find("The desktop did not share the screen") + 1) !=
           std::string::npos;
  })) << Log();
  EXPECT_EQ(VisibleWindows(), 1u);
  EXPECT_EQ(Log().find("***Can do convert."), std::string::npos) << Log();
  EXPECT_EQ(Files(), std::vector<std::string>{});
  EXPECT_TRUE(FApp.Running());
}

TEST_F(WaylandRecorder, DesktopWithoutGlobalHotkeysIsSaidOnceAndTheKeysWorkInTheWindow) {
  // The test desktop's portal has no GlobalShortcuts (as Debian's GNOME,
  // GTK and wlroots backends) unless started with them.
  if (ShortcutsDesktop()) GTEST_SKIP() << "this desktop's portal offers global shortcuts";
  WriteSettings("");
  TPatternClient client;
  ASSERT_TRUE(client.Start({"--fps", "30"}));
  std::string window = Launch(0);
  ASSERT_FALSE(window.empty()) << Log(0);
  const char* note = "This desktop gives no global hotkeys";
  ASSERT_TRUE(WaitUntil([&] { return Log(0).find(note) != std::string::npos; }, 10000)) << Log(0);
  EXPECT_TRUE(WaitUntil([&] { return VisibleWindows() >= 2; })) << "the note is not shown";
  EXPECT_NE(Settings().find("hotkeys_notice=shown"), std::string::npos) << Settings();
  FApp.Stop();

  // Not again; and the keys work while the window has the focus.
  window = Launch(1);
  ASSERT_FALSE(window.empty()) << Log(1);
  StartFullScreen(window);
  ASSERT_TRUE(WaitUntil([&] { return Log(1).find("***Can do convert.") != std::string::npos; }, 20000)) << Log(1);
  Sleep(1500);
  CommandOutput("xdotool key --window " + window + " ctrl+F11 2>/dev/null");
  EXPECT_TRUE(WaitUntil([&] { return Files().size() == 1 && Files().front()[0] != '.'; }, 20000));
  EXPECT_EQ(Log(1).find(note), std::string::npos) << Log(1);
}

TEST_F(WaylandRecorder, DesktopsGlobalShortcutsStartAndStopARecordingWithoutTheFocus) {
  // KDE Plasma's portal backend and key daemon (the test desktop started
  // with --global-shortcuts, as scripts/wayland/tests does for this test).
  if (!ShortcutsDesktop())
    GTEST_SKIP() << "needs the desktop with global shortcuts (wayland-desktop-start --global-shortcuts)";
  WriteSettings("");
  TPatternClient client;
  ASSERT_TRUE(client.Start({"--fps", "30"}));
  const std::string window = Launch();
  ASSERT_FALSE(window.empty()) << Log();
  // The key daemon lists the recorder's four shortcuts under a component of
  // the portal's session.
  std::string component;
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::stringstream paths(
            CommandOutput("gdbus call --session --dest org.kde.kglobalaccel --object-path "
                          "/kglobalaccel --method org.kde.KGlobalAccel.allComponents"));
        for (std::string word; paths >> word;) {
          const size_t at = word.find("'/component/");
          if (at == std::string::npos) continue;
          const std::string path = word.substr(at + 1, word.find('\'', at + 1) - at - 1);
          const std::string names = CommandOutput("gdbus call --session --dest org.kde.kglobalaccel --object-path " +
                                                  path + " --method org.kde.kglobalaccel.Component.shortcutNames");
          if (names.find("'record'") != std::string::npos && names.find("'stop'") != std::string::npos &&
              names.find("'pause'") != std::string::npos && names.find("'resume'") != std::string::npos)
            component = path;
        }
        return !component.empty();
      },
      15000))
      << Log();
  // The pattern client has the focus, not the recorder: the desktop's
  // daemon reports the presses, as it does for keys pressed anywhere.
  CommandOutput("swaymsg '[app_id=tamblor-wl-pattern] focus' 2>/dev/null");
  auto press = [&](const char* AShortcut) {
    CommandOutput("gdbus call --session --dest org.kde.kglobalaccel --object-path " + component +
                  " --method org.kde.kglobalaccel.Component.invokeShortcut " + AShortcut);
  };
  press("record");
  ASSERT_TRUE(WaitUntil([&] { return Log().find("***Can do convert.") != std::string::npos; }, 20000)) << Log();
  Sleep(2000);
  press("stop");
  ASSERT_TRUE(WaitUntil([&] { return Files().size() == 1 && Files().front()[0] != '.'; }, 20000)) << Log();
  const nlohmann::json probe = run_test::Probe((Videos() / Files().front()).string());
  ASSERT_FALSE(probe.is_null());
  EXPECT_GE(run_test::Number(probe["format"]["duration"]), 1.5);
  // Nothing said about missing global hotkeys.
  EXPECT_EQ(Log().find("This desktop gives no global hotkeys"), std::string::npos) << Log();
  EXPECT_EQ(Settings().find("hotkeys_notice"), std::string::npos) << Settings();
}

TEST_F(WaylandRecorder, AreaFramedOnTheCoveringOverlayIsCutFromTheMonitor) {
  TPatternClient client;
  ASSERT_TRUE(client.Start({"--fps", "30"}));
  const std::string window = Launch();
  ASSERT_FALSE(window.empty()) << Log();
  ASSERT_TRUE(OpenOverlay(window, "Position: 0,0", "Geometry: 1280x720")) << "no overlay over the monitor";
  // Across the red and green quadrants, clear of the counter at the top,
  // the square's band and the recorder's window below.
  std::string file;
  ASSERT_NO_FATAL_FAILURE(RecordFrame(window, 0, {200, 100}, {700, 260}, file));
  ExpectFrameOfPattern(file, {200, 100}, {700, 260}, ScreenWidth, ScreenHeight);
}

// The desktop shares a second monitor, right of the one the recorder's
// window is on: the overlay goes there, and the frame drawn on it is cut
// from that monitor's stream. The test desktop's portal gives every stream
// the position 0,0: a monitor of another size is told by its size, one of
// the same size by the overlay seen in the shared pictures.
TEST_F(WaylandRecorder, AreaOverlayCoversTheSharedMonitorOfAnotherSize) { AreaOnASecondMonitor(1024, 768); }

TEST_F(WaylandRecorder, AreaOverlayFindsTheSharedMonitorOfTheSameSize) {
  AreaOnASecondMonitor(ScreenWidth, ScreenHeight);
}
