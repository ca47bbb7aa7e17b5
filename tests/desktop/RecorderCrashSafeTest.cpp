// No recording is lost: the recorder killed, its folder full, and the next
// start that finishes what a dead recorder left. Driven as a user drives it
// (xdotool keys) on the headless desktop; the files checked with ffprobe
// and a full decode.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "DesktopTestSupport.h"
#include "RecorderFixture.h"

using namespace desktop_test;

namespace {

// "codec_type=video", "duration=10.0" ... one entry a line.
std::string Probe(const std::filesystem::path& AFile) {
  return CommandOutput("ffprobe -v error -show_entries stream=codec_type:format=duration -of default=nw=1 '" +
                       AFile.string() + "' 2>/dev/null");
}

bool HasBothStreams(const std::string& AProbe) {
  return AProbe.find("codec_type=video") != std::string::npos && AProbe.find("codec_type=audio") != std::string::npos;
}

// What a full decode of every stream complains of ("" when nothing).
std::string DecodeErrors(const std::filesystem::path& AFile) {
  return CommandOutput("ffmpeg -nostdin -v error -i '" + AFile.string() + "' -map 0 -f null - 2>&1");
}

// Every packet, stream by stream: stream, pts, dts, size, flags, MD5 of the
// data (the duration is derived differently by the two layouts).
std::string Packets(const std::filesystem::path& AFile) {
  std::stringstream lines(
      CommandOutput("ffprobe -v error -show_entries packet=stream_index,pts,dts,size,flags,data_hash "
                    "-show_data_hash MD5 -of csv=p=0 '" +
                    AFile.string() + "' 2>/dev/null"));
  std::string video, audio;
  for (std::string line; std::getline(lines, line);) (line.rfind("0,", 0) == 0 ? video : audio) += line + "\n";
  return video + audio;
}

// The top-level boxes of an MP4, in order ("ftyp moov moof mdat ...").
std::string TopLevelBoxes(const std::filesystem::path& AFile, size_t AMost = 4) {
  std::ifstream file(AFile, std::ios::binary);
  std::string boxes;
  for (size_t i = 0; i < AMost; ++i) {
    unsigned char header[8];
    if (!file.read(reinterpret_cast<char*>(header), 8)) break;
    uint64_t size = (uint64_t{header[0]} << 24) | (header[1] << 16) | (header[2] << 8) | header[3];
    uint64_t skip = size - 8;
    if (size == 1) {
      unsigned char large[8];
      file.read(reinterpret_cast<char*>(large), 8);
      size = 0;
      for (unsigned char byte : large) size = (size << 8) | byte;
      skip = size - 16;
    }
    boxes += (boxes.empty() ? "" : " ") + std::string(reinterpret_cast<char*>(header + 4), 4);
    if (size < 8 || !file.seekg(static_cast<std::streamoff>(skip), std::ios::cur)) break;
  }
  return boxes;
}

// Files whose name starts with a dot: markers and finishing files.
std::vector<std::string> HiddenFiles(const std::filesystem::path& AFolder) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(AFolder, ignored))
    if (entry.path().filename().string().front() == '.') names.push_back(entry.path().filename().string());
  return names;
}

struct TGeometry {
  int X = 0, Y = 0, Width = 0, Height = 0;
};

// The visible windows of APid and where they are.
std::vector<TGeometry> VisibleWindows(pid_t APid) {
  std::stringstream ids(CommandOutput("xdotool search --onlyvisible --pid " + std::to_string(APid) + " 2>/dev/null"));
  std::vector<TGeometry> windows;
  for (std::string id; ids >> id;) {
    std::stringstream shell(CommandOutput("xdotool getwindowgeometry --shell " + id + " 2>/dev/null"));
    TGeometry geometry;
    for (std::string line; std::getline(shell, line);) {
      const int value = std::atoi(line.c_str() + line.find('=') + 1);
      if (line.rfind("X=", 0) == 0) geometry.X = value;
      if (line.rfind("Y=", 0) == 0) geometry.Y = value;
      if (line.rfind("WIDTH=", 0) == 0) geometry.Width = value;
      if (line.rfind("HEIGHT=", 0) == 0) geometry.Height = value;
    }
    windows.push_back(geometry);
  }
  return windows;
}

// The first visible window of APid that AMatches, or nothing.
std::optional<TGeometry> FindWindow(pid_t APid, const std::function<bool(const TGeometry&)>& AMatches) {
  for (const TGeometry& window : VisibleWindows(APid))
    if (AMatches(window)) return window;
  return std::nullopt;
}

constexpr int TrayIconSize = 22;

class RecorderCrashSafe : public TRecorderFixture {
protected:
  RecorderCrashSafe() : TRecorderFixture("crashsafe") {}

  // Starts the recorder (on the desktop's display and sound server unless
  // AEnvironment names others); true once its window is up.
  bool Launch(TChildProcess& AProcess, int AIndex, const std::vector<std::string>& AEnvironment = {}) {
    if (!TRecorderFixture::Launch(AProcess, AIndex, AEnvironment)) return false;
    std::string display = std::getenv("DISPLAY");
    for (const std::string& entry : AEnvironment)
      if (entry.rfind("DISPLAY=", 0) == 0) display = entry.substr(8);
    return WaitUntil(
        [&] {
          return !CommandOutput("DISPLAY=" + display + " xdotool search --onlyvisible --pid " +
                                std::to_string(AProcess.Pid()) + " 2>/dev/null")
                      .empty();
        },
        10000);
  }

  // Ctrl+F12, then ASeconds of recording after the task started.
  bool Record(int AIndex, int ASeconds) {
    const size_t before = StartCount(AIndex);
    Xdo("key ctrl+F12");
    if (!WaitUntil([&] { return StartCount(AIndex) > before; }, 10000)) return false;
    Sleep(ASeconds * 1000);
    return true;
  }
};

}  // namespace

TEST_F(RecorderCrashSafe, NormalStopGivesAnOrdinaryMp4WithTheIndexInFront) {
  TChildProcess app;
  ASSERT_TRUE(Launch(app, 0)) << Log(0);
  ASSERT_TRUE(Record(0, 4)) << Log(0);
  // While recording: fragments, and the marker beside them.
  ASSERT_EQ(Recordings(Videos()).size(), 1u);
  const auto file = Recordings(Videos()).front();
  EXPECT_EQ(TopLevelBoxes(file, 3), "ftyp moov moof");
  EXPECT_EQ(HiddenFiles(Videos()), std::vector<std::string>{"." + file.filename().string() + ".recording"});

  Xdo("key ctrl+F11");
  ASSERT_TRUE(WaitUntil([&] { return TopLevelBoxes(file, 2) == "ftyp moov" && HiddenFiles(Videos()).empty(); }, 15000))
      << TopLevelBoxes(file) << "\n"
      << Log(0);
  EXPECT_EQ(TopLevelBoxes(file, 8).find("moof"), std::string::npos);
  const std::string probe = Probe(file);
  EXPECT_TRUE(HasBothStreams(probe)) << probe;
  EXPECT_GT(ProbedDuration(probe), 3.5) << probe;
  EXPECT_EQ(DecodeErrors(file), "");
  EXPECT_EQ(Recordings(Videos()).size(), 1u);

  // Ready for the next recording.
  ASSERT_TRUE(Record(0, 1)) << Log(0);
  Xdo("key ctrl+F11");
  EXPECT_TRUE(WaitUntil([&] { return Recordings(Videos()).size() == 2 && HiddenFiles(Videos()).empty(); }, 15000));
  app.Stop();
}

TEST_F(RecorderCrashSafe, KilledRecorderLeavesAPlayableFileThatTheNextStartFinishes) {
  TChildProcess app;
  ASSERT_TRUE(Launch(app, 0)) << Log(0);
  ASSERT_TRUE(Record(0, 10)) << Log(0);
  app.Kill();
  ASSERT_EQ(Recordings(Videos()).size(), 1u);
  const auto file = Recordings(Videos()).front();

  // As the user finds it before starting the recorder again: it plays.
  const std::string probe = Probe(file);
  EXPECT_TRUE(HasBothStreams(probe)) << probe;
  EXPECT_GE(ProbedDuration(probe), 9.0) << probe;
  EXPECT_EQ(DecodeErrors(file), "");
  const std::string written = Packets(file);
  ASSERT_FALSE(written.empty());

  TChildProcess again;
  ASSERT_TRUE(Launch(again, 1)) << Log(1);
  ASSERT_TRUE(WaitUntil([&] { return Log(1).find("***Recovered") != std::string::npos; }, 20000)) << Log(1);
  EXPECT_NE(Log(1).find("***Recovered " + file.string() + " (00:00:"), std::string::npos) << Log(1);
  EXPECT_EQ(TopLevelBoxes(file, 2), "ftyp moov");
  EXPECT_EQ(Packets(file), written);
  EXPECT_EQ(DecodeErrors(file), "");
  EXPECT_TRUE(HiddenFiles(Videos()).empty());
  EXPECT_EQ(Recordings(Videos()).size(), 1u);
  // A new recording after the recovery.
  ASSERT_TRUE(Record(1, 1)) << Log(1);
  Xdo("key ctrl+F11");
  EXPECT_TRUE(WaitUntil([&] { return Recordings(Videos()).size() == 2 && HiddenFiles(Videos()).empty(); }, 15000));
  again.Stop();
}

TEST_F(RecorderCrashSafe, FullFolderStopsTheRecordingWithTheCauseAndAPlayableFile) {
  // A small file system of the test's own (the tests run as root).
  const std::filesystem::path small = FFolder.Path() / "small";
  std::filesystem::create_directories(small);
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=400k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  struct TUnmount {
    std::filesystem::path Path;
    ~TUnmount() { umount2(Path.c_str(), MNT_DETACH); }
  } unmount{small};
  WriteSettings(small);

  TChildProcess app;
  ASSERT_TRUE(Launch(app, 0)) << Log(0);
  Xdo("key ctrl+F12");
  ASSERT_TRUE(WaitUntil([&] { return StartCount(0) == 1; }, 10000)) << Log(0);
  // The recording ends by itself once the folder is full.
  ASSERT_TRUE(WaitUntil([&] { return Log(0).find("***Recording ended: ") != std::string::npos; }, 60000)) << Log(0);
  EXPECT_NE(Log(0).find("***Recording ended: 磁盘已满 (No space left on device)"), std::string::npos) << Log(0);
  ASSERT_EQ(Recordings(small).size(), 1u);
  const auto file = Recordings(small).front();
  ASSERT_TRUE(WaitUntil([&] { return HiddenFiles(small).empty(); }, 15000)) << Log(0);
  const std::string probe = Probe(file);
  EXPECT_TRUE(HasBothStreams(probe)) << probe;
  EXPECT_GT(ProbedDuration(probe), 2.0) << probe;
  EXPECT_EQ(DecodeErrors(file), "");
  Xdo("key Return");  // the warning box

  // Ready for the next recording once the user made room.
  std::filesystem::remove(file);
  ASSERT_TRUE(Record(0, 1)) << Log(0);
  Xdo("key ctrl+F11");
  EXPECT_TRUE(WaitUntil([&] { return Recordings(small).size() == 1 && HiddenFiles(small).empty(); }, 15000)) << Log(0);
  EXPECT_TRUE(HasBothStreams(Probe(Recordings(small).front())));
  app.Stop();
}

TEST_F(RecorderCrashSafe, XServerGoneDuringARecordingLeavesAFileThatPlaysUpToThatMoment) {
  TPrivateXServer server;
  ASSERT_TRUE(server.Start({"-screen", "0", "640x480x24"})) << server.Output();
  TChildProcess app;
  ASSERT_TRUE(Launch(app, 0, {"DISPLAY=" + server.Name()})) << Log(0);
  CommandOutput("DISPLAY=" + server.Name() + " xdotool key ctrl+F12 2>/dev/null");
  ASSERT_TRUE(WaitUntil([&] { return StartCount(0) == 1; }, 10000)) << Log(0);
  Sleep(5000);
  server.Kill();
  // The recorder ends with its X connection.
  ASSERT_TRUE(WaitUntil([&] { return !app.Running(); }, 10000));
  ASSERT_EQ(Recordings(Videos()).size(), 1u);
  const auto file = Recordings(Videos()).front();
  const std::string probe = Probe(file);
  EXPECT_TRUE(HasBothStreams(probe)) << probe;
  EXPECT_GE(ProbedDuration(probe), 4.0) << probe;
  EXPECT_EQ(DecodeErrors(file), "");

  // The next start, on the desktop, finishes it.
  TChildProcess again;
  ASSERT_TRUE(Launch(again, 1)) << Log(1);
  ASSERT_TRUE(WaitUntil([&] { return HiddenFiles(Videos()).empty(); }, 20000)) << Log(1);
  EXPECT_EQ(TopLevelBoxes(file, 2), "ftyp moov");
  EXPECT_NE(Log(1).find("***Recovered " + file.string()), std::string::npos) << Log(1);
  again.Stop();
}

TEST_F(RecorderCrashSafe, SoundServerGoneEndsTheRecordingWithAMessageAndAPlayableFile) {
  TPrivateSoundServer sound;
  ASSERT_TRUE(sound.Start());
  TChildProcess app;
  ASSERT_TRUE(Launch(app, 0, {"PULSE_SERVER=" + sound.Server()})) << Log(0);
  ASSERT_TRUE(Record(0, 3)) << Log(0);
  sound.Kill();
  ASSERT_TRUE(WaitUntil([&] { return Log(0).find("***Recording ended: ") != std::string::npos; }, 15000)) << Log(0);
  ASSERT_EQ(Recordings(Videos()).size(), 1u);
  const auto file = Recordings(Videos()).front();
  ASSERT_TRUE(WaitUntil([&] { return HiddenFiles(Videos()).empty(); }, 15000)) << Log(0);
  const std::string probe = Probe(file);
  EXPECT_TRUE(HasBothStreams(probe)) << probe;
  EXPECT_GE(ProbedDuration(probe), 2.0) << probe;
  EXPECT_EQ(DecodeErrors(file), "");
  EXPECT_EQ(TopLevelBoxes(file, 2), "ftyp moov");
  EXPECT_TRUE(app.Running());
  app.Stop();
}

TEST_F(RecorderCrashSafe, EndingTheProgramDuringARecordingFinishesTheFileFirst) {
  // Every way a user or the system ends the program, with the window shown
  // and hidden in the tray: the file is an ordinary MP4 before it ends.
  enum TWay { Signal, SignalWhileInTheTray, TrayQuit };
  for (const TWay way : {Signal, SignalWhileInTheTray, TrayQuit}) {
    SCOPED_TRACE(way == Signal ? "SIGTERM" : way == SignalWhileInTheTray ? "SIGTERM in the tray" : "the tray's quit");
    const std::filesystem::path folder = FFolder.Path() / ("videos" + std::to_string(way));
    std::filesystem::create_directories(folder);
    WriteSettings(folder);
    TChildProcess app;
    ASSERT_TRUE(Launch(app, way)) << Log(way);
    // The tray icon may show before the window.
    std::optional<TGeometry> main;
    ASSERT_TRUE(WaitUntil(
        [&] { return bool(main = FindWindow(app.Pid(), [](const TGeometry& A) { return A.Width == MainWidth; })); },
        10000));
    if (way == SignalWhileInTheTray) {
      Click(main->X + MainWidth - 17, main->Y + TitleHeight / 2);
      ASSERT_TRUE(
          WaitUntil([&] { return !FindWindow(app.Pid(), [](const TGeometry& A) { return A.Width == MainWidth; }); }));
    }
    ASSERT_TRUE(Record(way, 3)) << Log(way);
    ASSERT_EQ(Recordings(folder).size(), 1u);
    const auto file = Recordings(folder).front();
    if (way == TrayQuit) {
      std::optional<TGeometry> icon, menu;
      ASSERT_TRUE(WaitUntil([&] {
        return bool(icon = FindWindow(app.Pid(), [](const TGeometry& A) { return A.Width == TrayIconSize; }));
      })) << "no tray icon";
      Click(icon->X + icon->Width / 2, icon->Y + icon->Height / 2, 3);
      ASSERT_TRUE(WaitUntil([&] {
        return bool(menu = FindWindow(app.Pid(), [](const TGeometry& A) {
                      return A.Width > 60 && A.Width < 400 && A.Height > 40 && A.Height < 200;
                    }));
      })) << "no tray menu";
      // Its last entry.
      Click(menu->X + menu->Width / 2, menu->Y + menu->Height - 14);
    } else {
      kill(app.Pid(), SIGTERM);
    }
    ASSERT_TRUE(WaitUntil([&] { return !app.Running(); }, 20000)) << Log(way);
    EXPECT_EQ(app.ExitCode(), 0);
    EXPECT_EQ(TopLevelBoxes(file, 2), "ftyp moov") << Log(way);
    EXPECT_TRUE(HiddenFiles(folder).empty());
    const std::string probe = Probe(file);
    EXPECT_TRUE(HasBothStreams(probe)) << probe;
    // Its length depends on how far a loaded machine's encoder got.
    EXPECT_GT(ProbedDuration(probe), 0) << probe;
    EXPECT_EQ(DecodeErrors(file), "");
  }
}
