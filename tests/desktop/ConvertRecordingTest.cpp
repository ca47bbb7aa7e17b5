// Recording from a script: tamblor-convert with the capture device records
// the screen and the default source, and a termination signal finishes the
// file (the ffmpeg tool and ffprobe as black boxes to read it).
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>

#include "DesktopTestSupport.h"
// Xlib last: its macros clash with gtest.
#include "X11TestScene.h"

using namespace desktop_test;

TEST(ConvertRecording, ScreenAndToneUntilSigtermLeaveAPlayableFile) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "start the desktop with scripts/desktop-start";
  TDisplayPtr display(XOpenDisplay(nullptr));
  ASSERT_TRUE(display);
  // A known picture at a known place.
  constexpr uint32_t Colour = 0x20C0E0;
  TSceneWindow scene(display.get(), 100, 100, 400, 300, Colour);
  TTempFolder folder("convert");
  const std::string file = (folder.Path() / "screen.mp4").string();
  // As README shows it.
  TChildProcess convert;
  ASSERT_TRUE(convert.Start({TAMBLOR_CONVERT, "--input", "video=0:audio=-1", "--input-options",
                             "-f gdicapture -framerate 30 -capture_offset 0,0 -s 1920,1080", "--output", file,
                             "--output-options", "-c:v libx264rgb -preset ultrafast -c:a aac -b:a 128k"},
                            {}, (folder.Path() / "convert.log").string()));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_TRUE(convert.Running()) << CommandOutput("cat '" + (folder.Path() / "convert.log").string() + "'");
  kill(convert.Pid(), SIGTERM);
  ASSERT_TRUE(WaitUntil([&] { return !convert.Running(); }, 15000));
  EXPECT_EQ(convert.ExitCode(), 0) << CommandOutput("cat '" + (folder.Path() / "convert.log").string() + "'");

  const std::string probe =
      CommandOutput("ffprobe -v error -show_entries stream=codec_name,width,height:format=duration -of default=nw=1 '" +
                    file + "' 2>&1");
  EXPECT_NE(probe.find("codec_name=h264"), std::string::npos) << probe;
  EXPECT_NE(probe.find("codec_name=aac"), std::string::npos) << probe;
  EXPECT_NE(probe.find("width=1920\n"), std::string::npos) << probe;
  const auto at = probe.find("duration=");
  ASSERT_NE(at, std::string::npos) << probe;
  EXPECT_GT(std::atof(probe.c_str() + at + 9), 1.0) << probe;
  // Decodes to the end without an error.
  EXPECT_EQ(CommandOutput("ffmpeg -v error -i '" + file + "' -f null - 2>&1"), "");

  // The picture where it lies on the screen.
  const std::vector<uint8_t> rgb = CommandBytes("ffmpeg -v error -ss 1 -i '" + file +
                                                "' -frames:v 1 -vf crop=400:300:100:100 -f rawvideo -pix_fmt rgb24 -");
  ASSERT_EQ(rgb.size(), 400u * 300 * 3);
  int off = 0;
  for (size_t i = 0; i < rgb.size(); i += 3) {
    const uint32_t pixel = uint32_t{rgb[i]} << 16 | uint32_t{rgb[i + 1]} << 8 | rgb[i + 2];
    for (int shift : {0, 8, 16})
      if (std::abs(static_cast<int>(pixel >> shift & 0xFF) - static_cast<int>(Colour >> shift & 0xFF)) > 24) {
        ++off;
        break;
      }
  }
  // The mouse cursor may lie over it.
  EXPECT_LT(off, 600) << "pixels that are not the picture's";

  // The sound: the desktop's 440 Hz tone.
  // (A loaded machine may take a second of the three to start.)
  const std::vector<double> samples = DecodedSound(file, "0.3", "1.2");
  ASSERT_GT(samples.size(), 44100u * 8 / 10);
  EXPECT_TRUE(HasTone(samples, 440, 44100));
}
