// The recorder's main window as its widgets show it, at the scale the test
// runs with (QT_SCALE_FACTOR): every text in its place and whole.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <fstream>
#include <sstream>

#include "app/recorder/ScreenWaveCaptureFrm.h"
#include "tests/support/TestSupport.h"

namespace {

// An encoder that does nothing; the test raises its events.
class TQuietEngine : public TRecordingEngine {
public:
  bool AVLibLoaded() override { return true; }
  bool LoadAVLib(const std::string&) override { return true; }
  void RegisterCaptureDevice() override {}
  bool EncoderExists(const std::string&) override { return false; }
  void ClearTasks() override {}
  int AddTask(const std::string& ASource, const std::string&) override {
    Source = ASource;
    return 0;
  }
  std::string Source;
  std::string FileInfoText(int) override { return {}; }
  int SetOutput(int, const std::string&, const std::string& AOptions) override {
    OutputOptions = AOptions;
    return 0;
  }
  std::string OutputOptions;
  void RemoveTask(int) override {}
  void Start(int) override { ++FRuns; }
  uint64_t Runs() const override { return FRuns; }
  void Stop(bool) override {}
  void Pause() override {}
  void Resume() override {}
  std::string LastErrMsg() const override { return {}; }
  void SetLivePreview(int32_t) override {}

private:
  uint64_t FRuns = 0;
};

struct RecorderWindow : ::testing::Test {
  void SetUp() override {
    // Recordings go into the test's own folder, not the user's: the window
    // leaves a recording's marker there, and finishes whatever it finds.
    std::filesystem::create_directories(Folder.Path() / "out");
    std::ofstream(Folder.Path() / "setting.ini") << "[set]\npath=" << (Folder.Path() / "out").string() << "\n";
    auto engine = std::make_unique<TQuietEngine>();
    Engine = engine.get();
    Window = std::make_unique<TfrmScreenWaveCapture>(std::move(engine), Folder.Path());
    Window->show();
    QApplication::processEvents();
  }
  TTempFolder Folder{"window"};
  TQuietEngine* Engine = nullptr;
  std::unique_ptr<TfrmScreenWaveCapture> Window;
};

// Whether ALabel's text, as drawn in its font, lies inside the label.
::testing::AssertionResult TextFits(const QLabel& ALabel) {
  const QRect room = ALabel.contentsRect();
  const QRect needed = ALabel.fontMetrics().boundingRect(room, int(ALabel.alignment()), ALabel.text());
  if (needed.width() <= room.width() && needed.height() <= room.height()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << ALabel.text().toStdString() << "\" needs " << needed.width() << "x"
                                       << needed.height() << " in " << room.width() << "x" << room.height();
}

}  // namespace

TEST_F(RecorderWindow, StatusLineShowsEveryFieldOfTheLongestProgress) {
  auto* status = Window->findChild<QLabel*>("lblStatus");
  ASSERT_NE(status, nullptr);
  // Short and long: the first progress, and hours into a bad recording of
  // a large file (frames dropped, the sound an hour off).
  for (const TRecordingProgress& progress :
       {TRecordingProgress{1, 15, 48, 66666},
        TRecordingProgress{9999999, 150, 99999999999, 5733398000000, 9999999, -3600000000LL}}) {
    Engine->OnProgress(progress);
    const QString text = status->text();
    for (const std::string& field :
         {"Frame number: " + std::to_string(progress.FrameNumber), "FPS: " + std::to_string(progress.FPS),
          "Size: " + std::to_string(progress.CurrentSize), "Time: " + std::to_string(progress.CurrentDuration),
          progress.DroppedFrames ? "Dropped: " + std::to_string(progress.DroppedFrames) : "",
          progress.AVOffset ? std::string("A/V: -3600.0 s") : ""})
      EXPECT_TRUE(text.contains(QString::fromStdString(field))) << field << " missing from " << text.toStdString();
    EXPECT_TRUE(TextFits(*status));
    // Inside the window's client area, clear of the logo above it.
    const QRect bounds(status->mapTo(Window.get(), QPoint(0, 0)), status->size());
    EXPECT_TRUE(Window->rect().contains(bounds));
    if (auto* logo = Window->findChild<QLabel*>("logo")) {
      EXPECT_FALSE(QRect(logo->mapTo(Window.get(), QPoint(0, 0)), logo->size()).intersects(bounds));
    }
  }
}

TEST_F(RecorderWindow, SoundChoiceIsKeptAndUsed) {
  auto* sound = Window->findChild<QComboBox*>("cbbSound");
  ASSERT_NE(sound, nullptr);
  EXPECT_EQ(sound->currentIndex(), 0);  // the microphone by default
  const QRect bounds(sound->mapTo(Window.get(), QPoint(0, 0)), sound->size());
  EXPECT_TRUE(Window->rect().contains(bounds));
  for (const auto& [index, stored] : {std::pair{1, "system"}, std::pair{0, "mic"}, std::pair{2, "both"}}) {
    sound->setCurrentIndex(index);
    std::ifstream file(Folder.Path() / "setting.ini");
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_NE(text.str().find(std::string("\nsound=") + stored + "\n"), std::string::npos) << text.str();
  }
  Window->findChild<QPushButton*>("btnFullScreen")->click();
  EXPECT_EQ(Engine->Source, "video=0:audio=mic+system");

  // The next start finds the choice.
  Window.reset();
  auto engine = std::make_unique<TQuietEngine>();
  Engine = engine.get();
  Window = std::make_unique<TfrmScreenWaveCapture>(std::move(engine), Folder.Path());
  EXPECT_EQ(Window->findChild<QComboBox*>("cbbSound")->currentIndex(), 2);
}

TEST_F(RecorderWindow, CompatibleChoiceIsKeptUsedAndShown) {
  auto* format = Window->findChild<QComboBox*>("cbbVideoFormat");
  ASSERT_NE(format, nullptr);
  EXPECT_EQ(format->currentIndex(), 0);  // RGB by default
  format->setCurrentIndex(1);
  std::ifstream file(Folder.Path() / "setting.ini");
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_NE(text.str().find("\nvideo=compatible\n"), std::string::npos) << text.str();

  Window->findChild<QPushButton*>("btnFullScreen")->click();
  EXPECT_NE(Engine->OutputOptions.find("-c:v libx264 -pix_fmt yuv420p -profile:v high"), std::string::npos)
      << Engine->OutputOptions;
  // The panel says which one the recording uses.
  auto* details = Window->findChild<QLabel*>("panelDetails");
  ASSERT_NE(details, nullptr);
  EXPECT_TRUE(details->text().contains(format->currentText())) << details->text().toStdString();
}
