// The recorder driven as a user drives it, on the headless desktop: xdotool
// clicks and keys, windows found by the program's process id.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "DesktopTestSupport.h"
#include "RecorderFixture.h"
#include "platform/x11/X11Hotkeys.h"
// Xlib last: its macros clash with gtest.
#include <X11/keysym.h>

#include "X11TestScene.h"

using namespace desktop_test;

namespace {

struct TGeometry {
  int X = 0, Y = 0, Width = 0, Height = 0;
};

std::vector<std::string> VisibleWindows(pid_t APid, const std::string& AName = std::string()) {
  std::stringstream list(CommandOutput("xdotool search --onlyvisible --pid " + std::to_string(APid) +
                                       (AName.empty() ? std::string() : " --name '" + AName + "'") + " 2>/dev/null"));
  std::vector<std::string> windows;
  for (std::string id; list >> id;) windows.push_back(id);
  return windows;
}

TGeometry GeometryOf(const std::string& AWindow) {
  std::stringstream shell(CommandOutput("xdotool getwindowgeometry --shell " + AWindow));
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

// What ffprobe says of a recording: "codec_type=video", "width=1920",
// "duration=4.0" ... one entry a line; empty when it is not a media file.
std::string Probe(const std::filesystem::path& AFile) {
  return CommandOutput(
      "ffprobe -v error -show_entries stream=codec_type,codec_name,width,height:format=duration -of "
      "default=nw=1 '" +
      AFile.string() + "' 2>/dev/null");
}

class RecorderApp : public TRecorderFixture {
protected:
  RecorderApp() : TRecorderFixture("recorder") {}

  // Starts the recorder and waits for its main window (AWidth x AHeight
  // physical pixels).
  std::string StartMain(TChildProcess& AProcess, int AIndex = 0, const std::vector<std::string>& AEnvironment = {},
                        int AWidth = MainWidth, int AHeight = MainHeight) {
    if (!Launch(AProcess, AIndex, AEnvironment)) return {};
    std::string window;
    WaitUntil([&] { return !(window = WindowOfSize(AProcess.Pid(), AWidth, AHeight)).empty(); }, 10000);
    return window;
  }

  // The one recording in AFolder once it plays (the stop has finished it).
  std::string FinishedRecording(const std::filesystem::path& AFolder, std::filesystem::path* AFile = nullptr) const {
    std::string probe;
    WaitUntil(
        [&] {
          const auto files = Recordings(AFolder);
          if (files.size() != 1) return false;
          if (AFile) *AFile = files.front();
          probe = Probe(files.front());
          return probe.find("duration=") != std::string::npos && probe.find("duration=N/A") == std::string::npos;
        },
        15000);
    return probe;
  }
};

}  // namespace

TEST_F(RecorderApp, MainWindowOpensCentredAndCreatesItsSettingsFile) {
  TChildProcess app;
  const std::string window = StartMain(app);
  ASSERT_FALSE(window.empty()) << ReadAll(Output(0));
  const TGeometry geometry = GeometryOf(window);
  EXPECT_EQ(geometry.X, (1920 - MainWidth) / 2);
  EXPECT_EQ(geometry.Y, (1080 - MainHeight) / 2);
  EXPECT_EQ(ReadAll(FProgram.parent_path() / "setting.ini"), "[set]\npath=" + Videos().string() + "\n");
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
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto windows = VisibleWindows(second.Pid(), "提示");
        if (!windows.empty()) box = windows.front();
        return !box.empty();
      },
      10000));
  EXPECT_TRUE(WindowOfSize(second.Pid(), MainWidth, MainHeight).empty());
  Xdo("windowactivate --sync " + box);
  Xdo("key Return");
  ASSERT_TRUE(WaitUntil([&] { return !second.Running(); }, 5000));
  EXPECT_EQ(second.ExitCode(), 0);
  EXPECT_TRUE(first.Running());

  first.Kill();
  EXPECT_FALSE(StartMain(third, 2).empty()) << ReadAll(Output(2));
}

TEST_F(RecorderApp, HotkeysRecordPauseResumeAndStopWhileHiddenInTheTray) {
  TChildProcess app;
  const std::string window = StartMain(app);
  ASSERT_FALSE(window.empty());
  const TGeometry main = GeometryOf(window);
  // The close button at the right of the title bar sends it to the tray.
  Click(main.X + MainWidth - 17, main.Y + TitleHeight / 2);
  ASSERT_TRUE(WaitUntil([&] { return WindowOfSize(app.Pid(), MainWidth, MainHeight).empty(); }));
  EXPECT_TRUE(app.Running());

  Xdo("key ctrl+F12");
  ASSERT_TRUE(WaitUntil([&] { return StartCount() == 1; }, 10000)) << ReadAll(Output(0));
  Sleep(2000);
  Xdo("key ctrl+F10");
  Sleep(2500);
  Xdo("key ctrl+F9");
  Sleep(2000);
  // Another modifier is another key: no second start, no stop.
  Xdo("key ctrl+shift+F12 ctrl+shift+F11");
  Sleep(300);
  Xdo("key ctrl+F11");
  const std::string probe = FinishedRecording(Videos());
  EXPECT_NE(probe.find("codec_name=h264"), std::string::npos) << probe;
  EXPECT_NE(probe.find("codec_name=aac"), std::string::npos) << probe;
  // The primary screen's size from origin 2,2.
  EXPECT_NE(probe.find("width=1920"), std::string::npos) << probe;
  EXPECT_NE(probe.find("height=1080"), std::string::npos) << probe;
  // About 4 s recorded; the 2.5 s of pause are not in it.
  EXPECT_GT(ProbedDuration(probe), 3.0) << probe;
  EXPECT_LT(ProbedDuration(probe), 5.5) << probe;
  EXPECT_EQ(StartCount(), 1u);

  // A click on the tray icon brings the window back.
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

TEST_F(RecorderApp, ClosingDuringARecordingFinishesTheFile) {
  TChildProcess app;
  ASSERT_FALSE(StartMain(app).empty());
  Xdo("key ctrl+F12");
  ASSERT_TRUE(WaitUntil([&] { return StartCount() == 1; }, 10000)) << ReadAll(Output(0));
  Sleep(2000);
  kill(app.Pid(), SIGTERM);
  ASSERT_TRUE(WaitUntil([&] { return !app.Running(); }, 15000));
  EXPECT_EQ(app.ExitCode(), 0);
  const std::string probe = FinishedRecording(Videos());
  EXPECT_NE(probe.find("codec_name=h264"), std::string::npos) << probe;
  EXPECT_GT(ProbedDuration(probe), 1.0) << probe;
}

TEST_F(RecorderApp, FolderThatCannotBeWrittenFailsWithTheEnginesMessageAndNoFile) {
  // A folder that is not there, and one that is but takes no file even from
  // root (a read-only file system).
  const std::filesystem::path missing = FFolder.Path() / "gone";
  for (const std::filesystem::path& folder : {missing, std::filesystem::path("/proc")}) {
    SCOPED_TRACE(folder.string());
    WriteSettings(folder.string());
    const auto before = Recordings(folder).size();
    TChildProcess app;
    const std::string window = StartMain(app);
    ASSERT_FALSE(window.empty());
    Xdo("key ctrl+F12");
    ASSERT_TRUE(WaitUntil(
        [&] { return ReadAll(Output(0)).find("tamblor: ***Cannot do convert, error: ") != std::string::npos; }, 10000))
        << ReadAll(Output(0));
    EXPECT_EQ(Recordings(folder).size(), before);
    EXPECT_EQ(StartCount(), 0u);
    EXPECT_TRUE(app.Running());
    // The settings file is read, never rewritten.
    EXPECT_EQ(ReadAll(FProgram.parent_path() / "setting.ini"), "[set]\npath=" + folder.string() + "\n");
    kill(app.Pid(), SIGTERM);
    ASSERT_TRUE(WaitUntil([&] { return !app.Running(); }, 15000));
    std::filesystem::remove(Output(0));
  }
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(RecorderApp, HotkeysThatAnotherProgramHoldsAreNamedAndTheOthersStillWork) {
  // Another program holds two of the keys, as a desktop that keeps Ctrl+F12
  // for itself does.
  TX11Display other;
  ASSERT_TRUE(other.Open());
  TX11Hotkeys holder(other);
  ASSERT_TRUE(holder.Register(12, XK_F12, hmControl));
  ASSERT_TRUE(holder.Register(10, XK_F10, hmControl));
  TChildProcess app;
  const std::string window = StartMain(app);
  ASSERT_FALSE(window.empty());
  EXPECT_TRUE(WaitUntil([&] {
    return Log(0).find("tamblor: 另一个程序占用了 Ctrl+F12、Ctrl+F10：请改用窗口中的按钮。\n") != std::string::npos;
  })) << Log(0);
  // The button records, and Ctrl+F11, which the recorder holds, stops.
  const TGeometry main = GeometryOf(window);
  Click(main.X + 137 + 37, main.Y + TitleHeight + 8 + 17);
  ASSERT_TRUE(WaitUntil([&] { return StartCount() == 1; }, 10000)) << Log(0);
  Sleep(1500);
  Xdo("key ctrl+F11");
  const std::string probe = FinishedRecording(Videos());
  EXPECT_NE(probe.find("codec_name=h264"), std::string::npos) << probe;
}

TEST_F(RecorderApp, WindowShortcutsPauseResumeAndStop) {
  TChildProcess app;
  const std::string window = StartMain(app);
  ASSERT_FALSE(window.empty());
  Xdo("windowactivate --sync " + window);
  // Before a recording pause and resume (by key or global hotkey) change
  // nothing: the full-screen button stays enabled and starts the recording.
  Xdo("key ctrl+p ctrl+r ctrl+F10 ctrl+F9");
  Sleep(300);
  const TGeometry main = GeometryOf(window);
  Click(main.X + 137 + 37, main.Y + TitleHeight + 8 + 17);
  ASSERT_TRUE(WaitUntil([&] { return StartCount() == 1; }, 10000)) << ReadAll(Output(0));
  Sleep(2000);
  Xdo("windowactivate --sync " + window);
  Xdo("key ctrl+p");
  Sleep(2500);
  Xdo("key ctrl+r");
  Sleep(2000);
  Xdo("key ctrl+s");
  const std::string probe = FinishedRecording(Videos());
  EXPECT_NE(probe.find("codec_name=h264"), std::string::npos) << probe;
  // About 4 s recorded; the 2.5 s of pause are not in it.
  EXPECT_GT(ProbedDuration(probe), 3.0) << probe;
  EXPECT_LT(ProbedDuration(probe), 5.5) << probe;
  EXPECT_EQ(StartCount(), 1u);
  EXPECT_TRUE(app.Running());
}

TEST_F(RecorderApp, NonAsciiFolderFromTheSettingsFileGetsTheRecording) {
  const std::filesystem::path folder = Home() / "视频 录像";
  std::filesystem::create_directories(folder);
  WriteSettings(folder.string());
  TChildProcess app;
  ASSERT_FALSE(StartMain(app).empty());
  Xdo("key ctrl+F12");
  ASSERT_TRUE(WaitUntil([&] { return StartCount() == 1; }, 10000)) << ReadAll(Output(0));
  Sleep(1500);
  Xdo("key ctrl+F11");
  const std::string probe = FinishedRecording(folder);
  EXPECT_NE(probe.find("codec_name=h264"), std::string::npos) << probe;
}

TEST_F(RecorderApp, ChosenFolderIsStoredRecordedIntoAndOpenedInTheFileManager) {
  // The desktop's file manager, as xdg-open finds it through the user's
  // settings: a handler for folders that notes what it was asked to open.
  const std::filesystem::path opened = FFolder.Path() / "opened";
  const std::filesystem::path manager = FFolder.Path() / "file-manager";
  std::ofstream(manager) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << opened.string() << "'\n";
  std::filesystem::permissions(manager, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(Home() / ".local/share/applications");
  std::filesystem::create_directories(Home() / ".config");
  std::ofstream(Home() / ".local/share/applications/test-files.desktop")
      << "[Desktop Entry]\nType=Application\nName=Files\nExec=" << manager.string()
      << " %f\nMimeType=inode/directory;\n";
  std::ofstream(Home() / ".config/mimeapps.list") << "[Default Applications]\ninode/directory=test-files.desktop\n";

  const std::filesystem::path chosen = FFolder.Path() / "chosen";
  std::filesystem::create_directories(chosen);
  TChildProcess app;
  const std::string window = StartMain(app);
  ASSERT_FALSE(window.empty());
  const TGeometry main = GeometryOf(window);
  // The folder button right of the frame rate list.
  Click(main.X + 473, main.Y + TitleHeight + 25);
  std::string chooser;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto windows = VisibleWindows(app.Pid(), "选择路径");
        if (!windows.empty()) chooser = windows.front();
        return !chooser.empty();
      },
      10000));
  Xdo("windowactivate --sync " + chooser);
  Sleep(300);
  // The folder field has the focus: the folder's whole path, then Return
  // (typed as real key presses; the toolkit ignores sent events). While the
  // field's completer offers the folder, Return takes the completion and a
  // second one confirms the dialog.
  Xdo("type --delay 20 '" + chosen.string() + "'");
  const std::filesystem::path settings = FProgram.parent_path() / "setting.ini";
  const std::string stored = "[set]\npath=" + chosen.string() + "\n";
  for (int attempt = 0; attempt < 3 && ReadAll(settings) != stored; ++attempt) {
    Xdo("key Return");
    WaitUntil([&] { return ReadAll(settings) == stored; }, 1500);
  }
  ASSERT_EQ(ReadAll(settings), stored);

  Xdo("key ctrl+F12");
  ASSERT_TRUE(WaitUntil([&] { return StartCount() == 1; }, 10000)) << ReadAll(Output(0));
  Sleep(1500);
  Xdo("key ctrl+F11");
  EXPECT_NE(FinishedRecording(chosen).find("codec_name=h264"), std::string::npos);
  EXPECT_TRUE(Recordings(Videos()).empty());

  // The recording's name under the panel opens its folder.
  Click(main.X + 150, main.Y + TitleHeight + 113);
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(opened); }, 10000)) << "the file manager was not started";
  EXPECT_EQ(ReadAll(opened), chosen.string() + "\n");
}

// Pixels of the screen rectangle within a few steps of the colour 0xRRGGBB.
int CountColour(Display* ADisplay, int AX, int AY, int AWidth, int AHeight, uint32_t AColour) {
  XImage* image = XGetImage(ADisplay, DefaultRootWindow(ADisplay), AX, AY, static_cast<unsigned>(AWidth),
                            static_cast<unsigned>(AHeight), AllPlanes, ZPixmap);
  if (!image) return -1;
  int count = 0;
  for (int y = 0; y < AHeight; ++y)
    for (int x = 0; x < AWidth; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      bool near = true;
      for (int shift : {0, 8, 16}) {
        const int a = static_cast<int>(pixel >> shift & 0xFF), b = static_cast<int>(AColour >> shift & 0xFF);
        near = near && std::abs(a - b) <= 8;
      }
      count += near;
    }
  XDestroyImage(image);
  return count;
}

TEST_F(RecorderApp, LocalPanelShowsALivePreviewWhileRecording) {
  TDisplayPtr display(XOpenDisplay(nullptr));
  ASSERT_TRUE(display);
  // The top left of the screen in a colour nothing else has; the main
  // window stays clear of it.
  constexpr uint32_t Magenta = 0xFF00FF;
  TSceneWindow scene(display.get(), 0, 0, 960, 400, Magenta);
  TChildProcess app;
  const std::string window = StartMain(app);
  ASSERT_FALSE(window.empty());
  const TGeometry main = GeometryOf(window);
  // The local panel: 468x60 at 137,46 of the area below the title bar.
  auto previewed = [&] {
    return CountColour(display.get(), main.X + 137, main.Y + TitleHeight + 46, 468, 60, Magenta);
  };
  EXPECT_EQ(previewed(), 0);

  Xdo("key ctrl+F12");
  ASSERT_TRUE(WaitUntil([&] { return StartCount() == 1; }, 10000)) << ReadAll(Output(0));
  // The scene is a quarter of the screen's width and height over a third:
  // about 44x18 pixels of the 88x50 picture.
  EXPECT_TRUE(WaitUntil([&] { return previewed() > 400; }, 5000))
      << "no live picture in the panel: " << previewed() << " pixels of the scene's colour";
  Xdo("key ctrl+F11");
  const std::string probe = FinishedRecording(Videos());
  EXPECT_NE(probe.find("codec_name=h264"), std::string::npos) << probe;
  // The last picture stays as the finished recording's.
  Sleep(300);
  EXPECT_GT(previewed(), 400);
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
    EXPECT_TRUE(WaitUntil([&] {
      return overlay().empty() && WindowOfSize(app.Pid(), OverlayWidth + 60, OverlayHeight).empty();
    })) << cancel;
  }
  Sleep(300);
  EXPECT_EQ(StartCount(), 0u);
  EXPECT_TRUE(Recordings(Videos()).empty());

  // A double-click confirms: exactly the overlay's outer rectangle is recorded.
  Click(areaX, areaY);
  std::string shown;
  ASSERT_TRUE(WaitUntil([&] { return !(shown = overlay()).empty(); }));
  Drag(GeometryOf(shown).X + OverlayWidth - 5, GeometryOf(shown).Y + 300, -100, 0);
  const TGeometry bounds = GeometryOf(shown);
  ASSERT_EQ(bounds.Width, OverlayWidth - 100);
  Xdo("mousemove " + std::to_string(bounds.X + 500) + " " + std::to_string(bounds.Y + 400) +
      " click --repeat 2 --delay 80 1");
  ASSERT_TRUE(WaitUntil([&] { return StartCount() == 1; }, 10000)) << ReadAll(Output(0));
  EXPECT_TRUE(overlay().empty());
  Sleep(1500);
  Xdo("key ctrl+F11");
  const std::string probe = FinishedRecording(Videos());
  EXPECT_NE(probe.find("width=" + std::to_string(OverlayWidth - 100) + "\n"), std::string::npos) << probe;
  EXPECT_NE(probe.find("height=" + std::to_string(OverlayHeight) + "\n"), std::string::npos) << probe;
}

namespace {

// The capture device's frame ring around what is recorded: the visible
// window of more than 1000 pixels' width that is not the root window.
TGeometry CaptureRing() {
  std::stringstream list(CommandOutput("xdotool search --onlyvisible --name '' 2>/dev/null"));
  for (std::string window; list >> window;) {
    const TGeometry geometry = GeometryOf(window);
    if (geometry.Width > 1000 && geometry.Width < 3840 && geometry.Width != 1920) return geometry;
  }
  return {};
}

// Two monitors side by side for the time of a test.
struct TTwoMonitors {
  TTwoMonitors() { Ok = std::system(TAMBLOR_SOURCE_DIR "/scripts/desktop-monitors 2 >/dev/null 2>&1") == 0; }
  ~TTwoMonitors() {
    [[maybe_unused]] int ignored = std::system(TAMBLOR_SOURCE_DIR "/scripts/desktop-monitors 1 >/dev/null 2>&1");
  }
  bool Ok = false;
};

}  // namespace

TEST_F(RecorderApp, WithTwoMonitorsTheAnswerChoosesTheScreen) {
  TTwoMonitors monitors;
  ASSERT_TRUE(monitors.Ok);
  TChildProcess app;
  ASSERT_FALSE(StartMain(app).empty());
  // Yes (the default button): the second monitor, from 1922,2, 1910 x 1070.
  // No (Escape): the primary, from 2,2, the same size.
  const struct {
    const char* Key;
    int RingX;
  } answers[] = {{"Return", 1920}, {"Escape", 0}};
  size_t started = 0;
  for (const auto& answer : answers) {
    Xdo("key ctrl+F12");
    std::string box;
    ASSERT_TRUE(WaitUntil([&] {
      const auto windows = VisibleWindows(app.Pid(), "提示");
      if (!windows.empty()) box = windows.front();
      return !box.empty();
    })) << answer.Key;
    Xdo("windowactivate --sync " + box);
    Xdo(std::string("key ") + answer.Key);
    ASSERT_TRUE(WaitUntil([&] { return StartCount() == started + 1; }, 10000)) << ReadAll(Output(0));
    ++started;
    TGeometry ring;
    EXPECT_TRUE(WaitUntil([&] { return (ring = CaptureRing()).Width == 1910 + 4; })) << answer.Key;
    EXPECT_EQ(ring.X, answer.RingX) << answer.Key;
    EXPECT_EQ(ring.Y, 0) << answer.Key;
    EXPECT_EQ(ring.Height, 1070 + 4) << answer.Key;
    Sleep(1000);
    Xdo("key ctrl+F11");
    const auto finished = [&] {
      const auto files = Recordings(Videos());
      return files.size() == started && Probe(files.back()).find("duration=") != std::string::npos;
    };
    ASSERT_TRUE(WaitUntil(finished, 15000));
    Sleep(1100);  // the next recording's name is a second later
  }
  for (const auto& file : Recordings(Videos())) {
    const std::string probe = Probe(file);
    EXPECT_NE(probe.find("width=1910\n"), std::string::npos) << probe;
    EXPECT_NE(probe.find("height=1070\n"), std::string::npos) << probe;
  }
}

namespace {

// The picture of a recording at ASeconds as rows of 0xRRGGBB (through the
// ffmpeg tool, a black box here); empty when it cannot be decoded.
std::vector<uint32_t> FrameAt(const std::filesystem::path& AFile, double ASeconds, int AWidth, int AHeight) {
  const std::string command = "ffmpeg -v error -ss " + std::to_string(ASeconds) + " -i '" + AFile.string() +
                              "' -frames:v 1 -f rawvideo -pix_fmt rgb24 - 2>/dev/null";
  const std::vector<uint8_t> bytes = CommandBytes(command);
  if (bytes.size() < static_cast<size_t>(AWidth) * AHeight * 3) return {};
  std::vector<uint32_t> pixels(static_cast<size_t>(AWidth) * AHeight);
  for (size_t i = 0; i < pixels.size(); ++i)
    pixels[i] = uint32_t{bytes[3 * i]} << 16 | uint32_t{bytes[3 * i + 1]} << 8 | bytes[3 * i + 2];
  return pixels;
}

bool Near(uint32_t A, uint32_t B, int ATolerance) {
  for (int shift : {0, 8, 16})
    if (std::abs(static_cast<int>(A >> shift & 0xFF) - static_cast<int>(B >> shift & 0xFF)) > ATolerance) return false;
  return true;
}

// The visible window of APid that is neither of the two sizes given.
std::string OtherWindow(pid_t APid, int AWidth, int AHeight, int AMinimumWidth) {
  for (const std::string& window : VisibleWindows(APid)) {
    const TGeometry geometry = GeometryOf(window);
    if ((geometry.Width != AWidth || geometry.Height != AHeight) && geometry.Width >= AMinimumWidth) return window;
  }
  return {};
}

}  // namespace

// On a scaled screen the area dragged on the overlay is recorded exactly:
// the overlay lies in device-independent pixels, the recording in physical
// ones.
TEST_F(RecorderApp, AreaOnAScaledScreenRecordsExactlyThePictureUnderIt) {
  TDisplayPtr display(XOpenDisplay(nullptr));
  ASSERT_TRUE(display);
  constexpr uint32_t Picture = 0xE0A020, Around = 0x2060A0;
  for (const double scale : {1.0, 1.5, 2.0}) {
    SCOPED_TRACE("scale " + std::to_string(scale));
    // The picture lies on the desktop under every window: the overlay and
    // the main window stay above it. The rest of the screen is another
    // colour, so that a rectangle off by a pixel shows it.
    TSceneWindow picture(display.get(), 0, 0, 10, 10, Picture);
    XLowerWindow(display.get(), picture.Id());
    TSceneWindow around(display.get(), 0, 0, 1920, 1080, Around);
    XLowerWindow(display.get(), around.Id());
    XSync(display.get(), False);

    const int mainWidth = static_cast<int>(std::lround(MainWidth * scale));
    const int mainHeight = static_cast<int>(std::lround(MainHeight * scale));
    TChildProcess app;
    char factor[16];
    std::snprintf(factor, sizeof factor, "%g", scale);
    const std::string window = StartMain(app, 0, {std::string("QT_SCALE_FACTOR=") + factor}, mainWidth, mainHeight);
    ASSERT_FALSE(window.empty()) << ReadAll(Output(0));
    const TGeometry main = GeometryOf(window);
    Click(main.X + static_cast<int>((213 + 37) * scale), main.Y + static_cast<int>((TitleHeight + 8 + 17) * scale));
    std::string overlay;
    ASSERT_TRUE(WaitUntil([&] { return !(overlay = OtherWindow(app.Pid(), mainWidth, mainHeight, 300)).empty(); }));
    // Smaller, then to the top left, clear of the main window.
    TGeometry bounds = GeometryOf(overlay);
    Drag(bounds.X + bounds.Width - 3, bounds.Y + bounds.Height - 3, 401 - bounds.Width, 243 - bounds.Height);
    bounds = GeometryOf(overlay);
    Drag(bounds.X + 200, bounds.Y + 120, 61 - bounds.X, 57 - bounds.Y);
    bounds = GeometryOf(overlay);
    ASSERT_LT(bounds.Y + bounds.Height, main.Y);
    ASSERT_GT(bounds.Width, 300);

    // The picture exactly under the overlay, still below it.
    XWindowChanges changes{};
    changes.x = bounds.X;
    changes.y = bounds.Y;
    changes.width = bounds.Width;
    changes.height = bounds.Height;
    changes.sibling = around.Id();
    changes.stack_mode = Above;
    XConfigureWindow(display.get(), picture.Id(), CWX | CWY | CWWidth | CWHeight | CWSibling | CWStackMode, &changes);
    XSync(display.get(), False);

    Xdo("mousemove " + std::to_string(bounds.X + bounds.Width / 2) + " " +
        std::to_string(bounds.Y + bounds.Height / 2) + " click --repeat 2 --delay 80 1");
    ASSERT_TRUE(WaitUntil([&] { return StartCount() == 1; }, 10000)) << ReadAll(Output(0));
    // The pointer out of the picture (it is recorded too).
    Xdo("mousemove 1900 1000");
    // The frame ring lies round the picture, 2 pixels wide.
    std::stringstream rings(::CommandOutput("xdotool search --onlyvisible --name 'Tamblor frame' 2>/dev/null"));
    std::string ring;
    rings >> ring;
    ASSERT_FALSE(ring.empty());
    const TGeometry ringBounds = GeometryOf(ring);
    EXPECT_EQ(ringBounds.X, bounds.X - 2);
    EXPECT_EQ(ringBounds.Y, bounds.Y - 2);
    EXPECT_EQ(ringBounds.Width, bounds.Width + 4);
    EXPECT_EQ(ringBounds.Height, bounds.Height + 4);
    Sleep(2000);
    Xdo("key ctrl+F11");
    std::filesystem::path file;
    const std::string probe = FinishedRecording(Videos(), &file);
    EXPECT_NE(probe.find("width=" + std::to_string(bounds.Width) + "\n"), std::string::npos) << probe;
    EXPECT_NE(probe.find("height=" + std::to_string(bounds.Height) + "\n"), std::string::npos) << probe;
    const std::vector<uint32_t> frame = FrameAt(file, 1.2, bounds.Width, bounds.Height);
    ASSERT_FALSE(frame.empty()) << probe;
    int off = 0;
    for (uint32_t pixel : frame) off += !Near(pixel, Picture, 24);
    EXPECT_EQ(off, 0) << "pixels that are not the picture's; first row starts with " << std::hex << frame.front();

    kill(app.Pid(), SIGTERM);
    ASSERT_TRUE(WaitUntil([&] { return !app.Running(); }, 15000));
    std::filesystem::remove(file);
    std::filesystem::remove(Output(0));
  }
}

namespace {

// The tests' X display switched to another for the life of the object:
// xdotool and the programs started meanwhile use it.
class TDisplaySwitch {
public:
  explicit TDisplaySwitch(const std::string& ADisplay) : FSaved(std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "") {
    setenv("DISPLAY", ADisplay.c_str(), 1);
  }
  ~TDisplaySwitch() { setenv("DISPLAY", FSaved.c_str(), 1); }

private:
  std::string FSaved;
};

// A desktop of the test's own: an X server with a window manager, and no
// tray host and no compositor (as GNOME without its tray extension, or a
// tiling desktop). Why says what did not come up.
struct TBareDesktop {
  TBareDesktop() {
    if (!Server.Start({"-screen", "0", "1920x1080x24", "-dpi", "96"})) {
      Why = "no X server of its own came up" + (Server.Name().empty() ? std::string() : " on " + Server.Name()) + ": " +
            Server.Output();
      return;
    }
    const std::string log = (Folder.Path() / "openbox.log").string();
    if (!WindowManager.Start({"openbox", "--sm-disable"}, {"DISPLAY=" + Server.Name()}, log)) {
      Why = "openbox could not be started";
      return;
    }
    Ok = WaitUntil(
        [&] {
          return ::CommandOutput("DISPLAY=" + Server.Name() + " xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null")
                     .find("window id") != std::string::npos;
        },
        20000);
    if (!Ok)
      Why = "openbox did not take " + Server.Name() + " within 20 s (" +
            (WindowManager.Running() ? "still running" : "exited with " + std::to_string(WindowManager.ExitCode())) +
            "); it said: " + ReadAll(log);
  }
  TTempFolder Folder;
  TPrivateXServer Server;
  TChildProcess WindowManager;
  bool Ok = false;
  std::string Why;
};

}  // namespace

TEST_F(RecorderApp, WithoutATrayClosingMinimisesAndASecondStartRaisesTheWindow) {
  TBareDesktop desktop;
  ASSERT_TRUE(desktop.Ok) << desktop.Why;
  TDisplaySwitch onBare(desktop.Server.Name());
  TChildProcess first, second;
  const std::string window = StartMain(first);
  ASSERT_FALSE(window.empty()) << ReadAll(Output(0));
  const TGeometry main = GeometryOf(window);
  Click(main.X + MainWidth - 17, main.Y + TitleHeight / 2);
  // Minimised (iconic, so a window list or taskbar can show it again), not
  // withdrawn out of every reach.
  ASSERT_TRUE(WaitUntil([&] { return WindowOfSize(first.Pid(), MainWidth, MainHeight).empty(); }));
  EXPECT_TRUE(WaitUntil([&] {
    return ::CommandOutput("xprop -id " + window + " WM_STATE").find("Iconic") != std::string::npos;
  })) << ::CommandOutput("xprop -id " + window + " WM_STATE");
  EXPECT_TRUE(first.Running());

  // A second start says so and brings the first window back.
  ASSERT_TRUE(Launch(second, 1));
  std::string box;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto windows = VisibleWindows(second.Pid(), "提示");
        if (!windows.empty()) box = windows.front();
        return !box.empty();
      },
      10000));
  EXPECT_TRUE(WaitUntil([&] { return !WindowOfSize(first.Pid(), MainWidth, MainHeight).empty(); }, 5000));
  EXPECT_EQ(::CommandOutput("xprop -id " + window + " WM_STATE").find("Iconic"), std::string::npos);
  Xdo("windowactivate --sync " + box);
  Xdo("key Return");
  ASSERT_TRUE(WaitUntil([&] { return !second.Running(); }, 5000));
  EXPECT_EQ(second.ExitCode(), 0);
  EXPECT_TRUE(first.Running());
}

TEST_F(RecorderApp, WithoutACompositorTheOverlayShowsTheDesktopThroughItsMiddle) {
  TBareDesktop desktop;
  ASSERT_TRUE(desktop.Ok) << desktop.Why;
  TDisplaySwitch onBare(desktop.Server.Name());
  TDisplayPtr display(XOpenDisplay(desktop.Server.Name().c_str()));
  ASSERT_TRUE(display);
  constexpr uint32_t Desktop = 0x30C060;
  TSceneWindow scene(display.get(), 0, 0, 1920, 1080, Desktop);
  XLowerWindow(display.get(), scene.Id());
  XSync(display.get(), False);

  TChildProcess app;
  const std::string window = StartMain(app);
  ASSERT_FALSE(window.empty()) << ReadAll(Output(0));
  const TGeometry main = GeometryOf(window);
  Click(main.X + 213 + 37, main.Y + TitleHeight + 8 + 17);
  constexpr int OverlayWidth = 960 + 4, OverlayHeight = 540 + 4;
  std::string overlay;
  ASSERT_TRUE(WaitUntil([&] { return !(overlay = WindowOfSize(app.Pid(), OverlayWidth, OverlayHeight)).empty(); }));
  const TGeometry bounds = GeometryOf(overlay);
  Sleep(300);
  // Between the band and the hint, above the main window: the desktop.
  const int middle = CountColour(display.get(), bounds.X + 20, bounds.Y + 60, 150, 100, Desktop);
  EXPECT_EQ(middle, 150 * 100) << "the overlay hides what it frames";
  // The band round it is drawn, at every edge.
  for (const auto& [x, y] :
       {std::pair{bounds.X + 3, bounds.Y + 100}, std::pair{bounds.X + bounds.Width - 6, bounds.Y + 100},
        std::pair{bounds.X + 100, bounds.Y + bounds.Height - 6}})
    EXPECT_EQ(CountColour(display.get(), x, y, 3, 3, Desktop), 0) << x << "," << y;

  // The hint still confirms with a double-click (the area is recorded
  // elsewhere than on this desktop, so only the overlay's closing counts).
  Xdo("mousemove " + std::to_string(bounds.X + 300) + " " + std::to_string(bounds.Y + 145) +
      " click --repeat 2 --delay 80 1");
  EXPECT_TRUE(WaitUntil([&] { return WindowOfSize(app.Pid(), OverlayWidth, OverlayHeight).empty(); }));
}
