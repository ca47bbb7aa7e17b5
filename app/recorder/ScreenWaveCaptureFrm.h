// TfrmScreenWaveCapture: the recorder's main window, a narrow strip with
// its own title bar, the recording buttons, the bit-rate list, the local
// panel, the output name and the status line; the tray icon; the global
// hotkeys; the log. The recording itself is TRecordingSession's.
//
// Thread contract: the GUI thread only.
#pragma once

#include <QWidget>
#include <filesystem>
#include <memory>

#include "app/recorder/RecordingSession.h"
#include "app/recorder/SettingsFile.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QSystemTrayIcon;
class QToolButton;
class TGlobalHotkeys;
class TPortalShortcuts;
class TLocalPanel;
class TRIZurora;

class TfrmScreenWaveCapture : public QWidget {
  Q_OBJECT
public:
  // The client area below the title bar.
  static constexpr int ClientWidth = 692;
  static constexpr int ClientHeight = 128;
  static constexpr int TitleHeight = 26;

  // AEngine: the encoder the sessions use. AProgramFolder: where the
  // settings file and "LibAV" are looked for.
  TfrmScreenWaveCapture(std::unique_ptr<TRecordingEngine> AEngine, const std::filesystem::path& AProgramFolder);
  ~TfrmScreenWaveCapture() override;

  // Session operations (buttons, hotkeys, keys).
  void RecordFullScreen();
  void RecordArea();
  void StopRecording();
  void PauseRecording();
  void ResumeRecording();

  // Hides the window into the tray, or minimises it where no tray is.
  void SendToTray();
  // Brings the window back (the tray, a second start of the program).
  void ShowFromTray();
  void ShowLog();
  // Ends the program as closing the window does (the tray's quit, SIGTERM):
  // a recording is stopped and its file finished first. True when the
  // program ends at once.
  bool QuitWhenFinished();

protected:
  void closeEvent(QCloseEvent* AEvent) override;
  void showEvent(QShowEvent* AEvent) override;
  void paintEvent(QPaintEvent* AEvent) override;
  bool eventFilter(QObject* AObject, QEvent* AEvent) override;

private:
  void CreateTitleBar();
  void CreateControls();
  void CreateHiddenControls();
  void CreateTray();
  bool TrayAvailable() const;
  void ConnectSession();
  void ApplyButtons(const TButtonStates& AButtons);
  void hotykey(int AKey);
  // On a Wayland desktop: the keys while the window has the focus, and a
  // note, once, where the desktop gives no global hotkeys. AGrabbed: how
  // many keys the X11 grab took.
  void ExplainWaylandHotkeys(int AGrabbed);
  void ExplainTakenHotkeys();
  void cboLogLevelChange(int AIndex);
  // Runs a handler; an error it raises is shown as the application's
  // default error reporting does (a message box), and in the status line.
  void Guarded(const std::function<void()>& AHandler);
  void ShowFailure(const QString& AMessage);
  // The desktop did not share the screen: nothing was recorded.
  void TellShareRefused(const std::string& AReason);
  // The progress line in the status label, every field of it visible.
  void ShowStatus(const QString& ALine);
  void AppendLog(const QString& ALine);
  // The rest of a full-screen or area request, once the rectangle is known.
  void PrepareAndStart();

  // Output folder (settings).
  void ReadSettings();
  void ChooseOutputFolder();
  void OpenOutputFolder();

  std::unique_ptr<TRecordingEngine> FFEncoder;
  std::unique_ptr<TRIZurora> FRIZurora;
  std::unique_ptr<TRecordingSession> FSession;
  std::filesystem::path FProgramFolder;
  TSettingsFile FSettings;
  bool FClosing = false;
  // Closing waits for the recording to be finished.
  bool FQuitWhenFinished = false;
  void CloseIfFinished();
  // Stops with waiting (the file is finished) and ends the program.
  void Quit();

  QWidget* FTitleBar = nullptr;
  QToolButton* FbtnClose = nullptr;
  QWidget* FClient = nullptr;
  QPushButton* FbtnFullScreen = nullptr;
  QPushButton* FbtnArea = nullptr;
  QPushButton* FbtnStop = nullptr;
  QPushButton* FbtnPause = nullptr;
  QPushButton* FbtnResume = nullptr;
  QPushButton* FbtnOutputFolder = nullptr;
  QComboBox* cbbVideoRate = nullptr;
  QComboBox* cbbVideoFormat = nullptr;
  // Microphone, what the computer plays, or both (setting.ini "sound").
  QComboBox* cbbSound = nullptr;
  TLocalPanel* FLocalPanel = nullptr;
  QLabel* txtOutput = nullptr;
  QLabel* lblStatus = nullptr;
  // Outside the visible area: the session's values and the log.
  QLineEdit* edtLeftTop = nullptr;
  QLineEdit* edtWH = nullptr;
  QComboBox* cboSampleRate = nullptr;
  QRadioButton* rdoStereo = nullptr;
  QRadioButton* rdoMono = nullptr;
  QComboBox* cboLogLevel = nullptr;
  QLineEdit* edtPath = nullptr;
  QPlainTextEdit* mmoLog = nullptr;

  QSystemTrayIcon* FTrayIcon = nullptr;
  TGlobalHotkeys* FHotkeys = nullptr;
  // The desktop portal's global shortcuts, where it offers them.
  std::unique_ptr<TPortalShortcuts> FPortalShortcuts;
  QWidget* FLogWindow = nullptr;
  qint64 FLastDurationUs = 0;
  // Why the last recording stayed fragmented, for its final report.
  QString FFinishError;
};
