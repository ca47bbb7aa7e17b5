// The recorder's texts: English for every locale that is not Chinese, the
// original Chinese texts, unchanged, for zh locales. Read from the widgets.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>

#include "app/recorder/FrmSelect.h"
#include "app/recorder/ScreenWaveCaptureFrm.h"
#include "app/recorder/Translation.h"
#include "tests/support/TestSupport.h"

namespace {

// Builds the recorder's window and its selection overlay under chosen locales and compares the
// texts on their widgets with what that locale should show. The engine handed to the window
// answers with fixed values and does no work, so only the interface is exercised. Each test calls
// InstallTranslation before it constructs the widgets, then reads captions by object name or
// through VisibleTexts. The translation outlives a single window, so the fixture removes it after
// each test.
class TIdleEngine : public TRecordingEngine {
public:
  bool AVLibLoaded() override { return true; }
  bool LoadAVLib(const std::string&) override { return true; }
  void RegisterCaptureDevice() override {}
  bool EncoderExists(const std::string&) override { return false; }
  void ClearTasks() override {}
  int AddTask(const std::string&, const std::string&) override { return 0; }
  std::string FileInfoText(int) override { return {}; }
  int SetOutput(int, const std::string&, const std::string&) override { return 0; }
  void RemoveTask(int) override {}
  void Start(int) override {}
  uint64_t Runs() const override { return 0; }
  void Stop(bool) override {}
  void Pause() override {}
  void Resume() override {}
  std::string LastErrMsg() const override { return {}; }
  void SetLivePreview(int32_t) override {}
};

// Every text a user can see on AWidget and its children: captions, label
// texts, tool tips, placeholders, menu entries; by object name where it has one.
std::map<std::string, std::vector<QString>> VisibleTexts(const QWidget& AWidget) {
  // Widgets without an object name share the empty key, hence a list of texts for each name.
  std::map<std::string, std::vector<QString>> texts;
  auto add = [&](const QObject& AObject, const QString& AText) {
    if (!AText.trimmed().isEmpty()) texts[AObject.objectName().toStdString()].push_back(AText);
  };
  // findChildren searches the whole tree below the widget but leaves out the widget itself, so it
  // is put in front. The const_cast only fits the list's element type; nothing is changed through
  // it.
  QList<QWidget*> widgets = AWidget.findChildren<QWidget*>();
  widgets.prepend(const_cast<QWidget*>(&AWidget));
  for (const QWidget* widget : widgets) {
    add(*widget, widget->toolTip());
    if (auto* button = qobject_cast<const QAbstractButton*>(widget)) add(*button, button->text());
    if (auto* label = qobject_cast<const QLabel*>(widget)) add(*label, label->text());
    if (auto* edit = qobject_cast<const QLineEdit*>(widget)) add(*edit, edit->placeholderText());
  }
  return texts;
}

bool HasChinese(const QString& AText) {
  // The first range runs from CJK punctuation through kana to the unified ideographs, the second
  // holds full-width forms: 停 (U+505C) matches the first, ， (U+FF0C) the second. Accented Latin
  // letters lie below both.
  for (const QChar c : AText)
    if ((c.unicode() >= 0x3000 && c.unicode() <= 0x9FFF) || (c.unicode() >= 0xFF00 && c.unicode() <= 0xFFEF))
      return true;
  return false;
}

struct RecorderLanguage : ::testing::Test {
  // Runs even when an ASSERT has left the test early, so no translation reaches the next test.
  void TearDown() override { RemoveTranslation(); }
  TTempFolder Folder{"language"};
};

}  // namespace

TEST_F(RecorderLanguage, EnglishForEveryLocaleThatIsNotChinese) {
  // German stands for a language without texts of its own, "C" for no particular language; both
  // must get English.
  for (const char* locale : {"en_US", "de_DE", "C"}) {
    SCOPED_TRACE(locale);
    ASSERT_TRUE(InstallTranslation(QLocale(locale)));
    TfrmScreenWaveCapture window(std::make_unique<TIdleEngine>(), Folder.Path());
    // Declared after the window whose pointer it takes, so it is destroyed first.
    TfrmSelect overlay(&window);
    QMenu* tray = window.findChild<QMenu*>("trayMenu");
    ASSERT_NE(tray, nullptr);
    std::map<std::string, std::vector<QString>> texts = VisibleTexts(window);
    for (const auto& [name, list] : VisibleTexts(overlay)) texts[name] = list;
    // VisibleTexts reads no actions, so the tray's entries are added here; those with empty text,
    // such as plain separators, are skipped.
    for (const QAction* action : tray->actions())
      if (!action->text().isEmpty()) texts["trayMenu"].push_back(action->text());
    for (const auto& [name, list] : texts)
      for (const QString& text : list) EXPECT_FALSE(HasChinese(text)) << name << ": " << text.toStdString();
    auto* full = window.findChild<QAbstractButton*>("btnFullScreen");
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(full->text(), "Full screen");
    // Comparing the whole list also catches an added, lost or reordered entry.
    EXPECT_EQ(texts["trayMenu"], (std::vector<QString>{"Show Tamblor", "Show log", "Quit"}));
    const QLabel* hint = overlay.findChild<QLabel*>("lblHint");
    EXPECT_EQ(hint->text(), "Double-click to record");
    // Whole, not cut at the width the Chinese hint needs.
    EXPECT_LE(hint->fontMetrics().horizontalAdvance(hint->text()), hint->contentsRect().width());
    // The message of a second start.
    EXPECT_FALSE(HasChinese(QCoreApplication::translate("main", "对不起，Tamblor已运行，检查桌面右下角Tamblor图标！")));
    // translate returns its source text when it finds no translation, so a missing entry comes
    // back in Chinese and fails.
    EXPECT_FALSE(HasChinese(QCoreApplication::translate("TfrmScreenWaveCapture", "是否录制第二个屏幕")));
  }
}

TEST_F(RecorderLanguage, ChineseLocalesKeepTheOriginalTexts) {
  for (const char* locale : {"zh_CN", "zh_TW"}) {
    SCOPED_TRACE(locale);
    // False is the expected answer here: the Chinese texts are the source strings themselves.
    EXPECT_FALSE(InstallTranslation(QLocale(locale)));
    TfrmScreenWaveCapture window(std::make_unique<TIdleEngine>(), Folder.Path());
    TfrmSelect overlay(&window);
    const struct {
      const char* Name;
      const char* Text;
    } captions[] = {{"btnFullScreen", "全屏录制"},
                    {"btnArea", "区域录制"},
                    {"btnStop", "停止"},
                    {"btnPause", "暂停"},
                    {"btnResume", "复位"}};
    for (const auto& caption : captions)
      EXPECT_EQ(window.findChild<QAbstractButton*>(caption.Name)->text().toStdString(), caption.Text);
    EXPECT_EQ(window.findChild<QLabel*>("titleLabel")->text().toStdString(),
              "Tamblor:一键点击全屏录制或区域录制开始录屏吧!");
    EXPECT_EQ(window.findChild<QAbstractButton*>("btnOutputFolder")->toolTip().toStdString(),
              "设置输出路径，录制好的视频保存目录");
    std::vector<std::string> tray;
    for (const QAction* action : window.findChild<QMenu*>("trayMenu")->actions())
      if (!action->text().isEmpty()) tray.push_back(action->text().toStdString());
    EXPECT_EQ(tray, (std::vector<std::string>{"Tamblor给我出来!", "显示日志", "退出"}));
    EXPECT_EQ(overlay.findChild<QLabel*>("lblHint")->text().toStdString(), "双击开始录制");
    // With no translation to apply, the lookup must hand back its own key.
    EXPECT_EQ(QCoreApplication::translate("main", "对不起，Tamblor已运行，检查桌面右下角Tamblor图标！").toStdString(),
              "对不起，Tamblor已运行，检查桌面右下角Tamblor图标！");
  }
}
