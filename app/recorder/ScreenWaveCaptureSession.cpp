// The main window's side of a recording session: the capture rectangle,
// the values of its controls, what the session reports, and the output
// folder.
#include <QComboBox>
#include <QDesktopServices>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <cmath>
#include <ctime>

#include "app/recorder/CaptureRects.h"
#include "app/recorder/FrmSelect.h"
#include "app/recorder/LocalPanel.h"
#include "app/recorder/NativeGeometry.h"
#include "app/recorder/ScreenWaveCaptureFrm.h"
#include "app/recorder/SharedMonitor.h"
#include "capture/GdiCapture.h"
#include "platform/ScreenSource.h"
#include "platform/portal/PortalShareAhead.h"
#include "platform/x11/X11Display.h"
#include "platform/x11/X11Monitors.h"

namespace {

// The capture device's sound for each entry of cbbSound.
const char* const SoundSources[] = {"-1", "system", "mic+system"};

// The loudest sound since the last progress line, so that a recording that
// hears nothing is seen at once.
QString SoundLevelText(float APeak) {
  if (APeak < 0.001f) return TfrmScreenWaveCapture::tr("声音：无");
  return TfrmScreenWaveCapture::tr("声音：%1 dB").arg(static_cast<int>(std::lround(20 * std::log10(APeak))));
}

// The monitors' rectangles, the primary first: from RandR on X11, else
// from the toolkit.
std::vector<TScreenRect> MonitorRects() {
  std::vector<TScreenRect> rects;
  if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>(); x11 && x11->display()) {
    TX11Display display(x11->display());
    std::vector<TMonitor> monitors;
    if (GetMonitors(display, monitors))
      for (const TMonitor& monitor : monitors) rects.push_back(monitor.Rect);
  }
  if (rects.empty()) {
    QList<QScreen*> screens = QGuiApplication::screens();
    screens.removeOne(QGuiApplication::primaryScreen());
    screens.prepend(QGuiApplication::primaryScreen());
    for (QScreen* screen : screens) rects.push_back(NativeBounds(*screen));
  }
  return rects;
}

std::tm LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

// The user's videos folder, else the home folder.
QString DefaultOutputFolder() {
  const QString videos = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
  if (!videos.isEmpty() && QFileInfo(videos).isDir()) return videos;
  return QDir::homePath();
}

}  // namespace

void TfrmScreenWaveCapture::ConnectSession() {
  FSession->OnLog = [this](const std::string& ALine) { AppendLog(QString::fromStdString(ALine)); };
  FSession->OnButtons = [this](const TButtonStates& AButtons) { ApplyButtons(AButtons); };
  FSession->OnStatus = [this](const std::string& ALine) {
    ShowStatus(QString::fromStdString(ALine) + "; " + SoundLevelText(gdicapture_sound_level()));
  };
  FSession->OnFailure = [this](const std::string& AMessage) { ShowFailure(QString::fromStdString(AMessage)); };
  FSession->OnTaskError = [this](const std::string& AMessage) {
    QString message = QString::fromStdString(AMessage);
    // The engine only saw its input end; the device knows that the desktop
    // stopped sharing the screen.
    if (const std::string ended = gdicapture_share_error();
        !ended.empty() && ResolveScreenBackend(TScreenBackend::Automatic) == TScreenBackend::Portal) {
      const QString why = tr("屏幕共享已结束（%1）；录到这一刻的文件可以播放。").arg(QString::fromStdString(ended));
      AppendLog(why);
      message += "\n" + why;
    }
    lblStatus->setStyleSheet("color: #c0261c;");
    lblStatus->setText("录制中断");
    lblStatus->setToolTip(message);
    if (!isVisible() && FTrayIcon) FTrayIcon->showMessage("Tamblor", message, QSystemTrayIcon::Warning, 8000);
    // After the report has returned: a box waiting for the user must not
    // hold up the end of the run and the finishing of the file.
    QTimer::singleShot(0, this, [this, message] { QMessageBox::warning(this, QString(), message); });
  };
  FSession->OnStarted = [this] {
    lblStatus->setStyleSheet(QString());
    lblStatus->setToolTip(QString());
    FbtnStop->setFocus();
    FLastDurationUs = 0;
    // Which format the recording uses, beside its bit rate.
    FLocalPanel->ShowRecording(txtOutput->text(), edtWH->text(),
                               cbbVideoRate->currentText() + " · " + cbbVideoFormat->currentText());
  };
  FFEncoder->OnProgress = [this, forward = FFEncoder->OnProgress](const TRecordingProgress& AProgress) {
    forward(AProgress);
    FLastDurationUs = AProgress.CurrentDuration;
    FLocalPanel->ShowProgress(AProgress.CurrentDuration, AProgress.CurrentSize);
  };
  FFEncoder->OnPreview = [this](const TBitmap& ABitmap, int32_t, int64_t) {
    // A picture still on its way when the recording ended is not shown.
    if (FSession->Recording()) FLocalPanel->ShowPreview(ABitmap);
  };
  FSession->Defer = [this](std::function<void()> ACall) { QTimer::singleShot(0, this, std::move(ACall)); };
  FSession->OnFinishing = [this](const std::filesystem::path& AFile, bool ARecovered) {
    FLocalPanel->ShowFinishing(QString::fromStdString(AFile.string()), ARecovered);
  };
  FSession->OnFinished = [this](const TFinishedRecording& AResult) {
    const QString file = QString::fromStdString(AResult.File.string());
    const QString error = AResult.Error.empty()
                              ? QString()
                              : "未能整理为普通 MP4，分段文件可以播放: " + QString::fromStdString(AResult.Error);
    if (!AResult.Recovered) {
      FFinishError = error;
      return;
    }
    CloseIfFinished();
    AppendLog("***Recovered " + file + " (" + FormatDuration(AResult.DurationUs) + ")");
    FLocalPanel->ShowRecovered(file, AResult.DurationUs, error);
    if (!isVisible() && FTrayIcon)
      FTrayIcon->showMessage("Tamblor", FLocalPanel->Headline() + "\n" + FLocalPanel->Details(),
                             QSystemTrayIcon::Information, 8000);
  };
  FSession->OnEnded = [this](const TRecordingTermination& AReport) {
    if (AReport.TaskIndex >= 0) return;
    QString error = AReport.Exception ? QString::fromStdString(AReport.ExceptionMsg) : QString();
    if (!FFinishError.isEmpty()) error += (error.isEmpty() ? "" : "\n") + FFinishError;
    FFinishError.clear();
    FLocalPanel->ShowFinished(txtOutput->text(), FLastDurationUs, error);
    CloseIfFinished();
  };
}

void TfrmScreenWaveCapture::CloseIfFinished() {
  // Asked from inside the session's own reports: whether it is still busy
  // is known once they have returned.
  QTimer::singleShot(0, this, [this] {
    // The window is hidden by now, and a hidden window gets no close event.
    if (FQuitWhenFinished && !FSession->Recording() && !FSession->Finishing()) Quit();
  });
}

void TfrmScreenWaveCapture::RecordFullScreen() {
  if (ResolveScreenBackend(TScreenBackend::Automatic) == TScreenBackend::Portal) {
    // The desktop's own dialog chooses the monitor (the first time; its
    // token is kept after), and without a size the device records the whole
    // of the one chosen.
    edtLeftTop->setText("0,0");
    edtWH->setText("");
    PrepareAndStart();
    return;
  }
  const std::vector<TScreenRect> monitors = MonitorRects();
  bool second = false;
  if (monitors.size() > 1)
    second = QMessageBox::question(this, tr("提示"), tr("是否录制第二个屏幕"), QMessageBox::Yes | QMessageBox::No) ==
             QMessageBox::Yes;
  const TCaptureRect rect = FullScreenCaptureRect(monitors, second);
  edtLeftTop->setText(QString::fromStdString(rect.LeftTop));
  edtWH->setText(QString::fromStdString(rect.WH));
  PrepareAndStart();
}

void TfrmScreenWaveCapture::RecordArea() {
  const bool portal = ResolveScreenBackend(TScreenBackend::Automatic) == TScreenBackend::Portal;
  QScreen* monitor = nullptr;
  QList<QScreen*> seek;
  if (portal) {
    // On Wayland the desktop chooses the monitor (its dialog the first
    // time, the kept token after): it is asked before the overlay, which
    // then covers that monitor, and the recording takes the same sharing
    // over. The area is cut from that monitor's stream.
    TPortalRequest request;
    request.Cursor = true;  // as the recording's strings ask
    request.RestoreToken = FSettings.ReadRestoreToken();
    TPortalStream stream;
    if (const TPlatformResult shared = ShareScreenAhead(request, stream); !shared) {
      TellShareRefused(shared.Text);
      return;
    }
    if (!stream.RestoreToken.empty() && stream.RestoreToken != request.RestoreToken)
      FSettings.StoreRestoreToken(stream.RestoreToken);
    const QList<QScreen*> screens = QGuiApplication::screens();
    std::vector<TScreenRect> rects;
    for (const QScreen* screen : screens) {
      const QRect geometry = screen->geometry();
      rects.push_back({geometry.x(), geometry.y(), geometry.width(), geometry.height()});
    }
    const TScreenRect streamRect{stream.X, stream.Y, stream.Width, stream.Height};
    const size_t guess = SharedMonitor(rects, static_cast<size_t>(std::max<qsizetype>(screens.indexOf(screen()), 0)),
                                       streamRect, stream.HasPosition);
    if (guess < static_cast<size_t>(screens.size())) {
      monitor = screens[static_cast<qsizetype>(guess)];
      for (size_t index : MonitorsToSeek(rects, guess, streamRect)) seek.append(screens[static_cast<qsizetype>(index)]);
    }
  }
  TfrmSelect overlay(this, portal, monitor);
  // Which of several monitors the desktop shares is not always said: the
  // overlay's frame is looked for in the shared pictures, along its top and
  // bottom edges.
  overlay.SeekSharedMonitor(seek, [](const QRect& AFrame) {
    for (const int y : {AFrame.top(), AFrame.bottom()}) {
      std::vector<uint8_t> pixels;
      int width = 0, height = 0;
      const TScreenRect line{AFrame.left() + 16, y, std::max(1, AFrame.width() - 32), 1};
      if (PicturePartSharedAhead(line, pixels, width, height) && LineShown(pixels, TfrmSelect::BorderColour))
        return true;
    }
    return false;
  });
  const bool accepted = overlay.exec() == QDialog::Accepted;
  if (accepted) {
    // The device grabs physical pixels; the overlay's own geometry is in
    // device-independent ones, which differ on a scaled screen.
    const TScreenRect bounds = overlay.ConfirmedBounds();
    const TCaptureRect rect = AreaCaptureRect(bounds.Left, bounds.Top, bounds.Width, bounds.Height);
    edtWH->setText(QString::fromStdString(rect.WH));
    edtLeftTop->setText(QString::fromStdString(rect.LeftTop));
    PrepareAndStart();
  }
  // Not taken over by a recording: the desktop stops sharing.
  if (portal) DropScreenSharedAhead();
}

void TfrmScreenWaveCapture::TellShareRefused(const std::string& AReason) {
  const QString message = tr("桌面没有共享屏幕（%1），没有录制，也没有生成文件。").arg(QString::fromStdString(AReason));
  AppendLog(message);
  ShowFailure(message);
}

void TfrmScreenWaveCapture::PrepareAndStart() {
  const std::string output = FSession->PrepareOutput(edtPath->text().toStdString(), LocalNow());
  txtOutput->setText(QString::fromStdString(output));
  txtOutput->adjustSize();
  txtOutput->show();
  TSessionValues values;
  values.LeftTop = edtLeftTop->text().toStdString();
  values.WH = edtWH->text().toStdString();
  values.SampleRate = cboSampleRate->currentText().toStdString();
  values.Stereo = rdoStereo->isChecked();
  values.VideoRate = cbbVideoRate->currentText().toStdString();
  values.Compatible = cbbVideoFormat->currentIndex() == 1;
  values.RestoreToken = FSettings.ReadRestoreToken();
  values.Sound = SoundSources[std::clamp(cbbSound->currentIndex(), 0, 2)];
  if (FSession->StartRecording(output, values)) {
    const std::string token = gdicapture_restore_token();
    if (!token.empty() && token != values.RestoreToken) FSettings.StoreRestoreToken(token);
    return;
  }
  // The desktop's dialog was cancelled or refused: the engine only knows
  // that the device did not open; the user needs to hear why.
  if (const std::string refused = gdicapture_share_error();
      !refused.empty() && ResolveScreenBackend(TScreenBackend::Automatic) == TScreenBackend::Portal)
    TellShareRefused(refused);
}

void TfrmScreenWaveCapture::StopRecording() { FSession->StopRecording(); }

void TfrmScreenWaveCapture::PauseRecording() {
  FSession->PauseRecording();
  if (FSession->Recording()) FLocalPanel->ShowPaused(true);
}

void TfrmScreenWaveCapture::ResumeRecording() {
  FSession->ResumeRecording();
  if (FSession->Recording()) FLocalPanel->ShowPaused(false);
}

void TfrmScreenWaveCapture::ReadSettings() {
  edtPath->setText(QString::fromStdString(FSettings.ReadOutputFolder(DefaultOutputFolder().toStdString())));
  cbbVideoFormat->setCurrentIndex(FSettings.ReadValue("video") == "compatible" ? 1 : 0);
  connect(cbbVideoFormat, &QComboBox::currentIndexChanged, this,
          [this](int AIndex) { FSettings.StoreValue("video", AIndex == 1 ? "compatible" : "rgb"); });
  const std::string sound = FSettings.ReadValue("sound");
  cbbSound->setCurrentIndex(sound == "system" ? 1 : sound == "both" ? 2 : 0);
  connect(cbbSound, &QComboBox::currentIndexChanged, this, [this](int AIndex) {
    FSettings.StoreValue("sound", AIndex == 1 ? "system" : AIndex == 2 ? "both" : "mic");
  });
  FLocalPanel->ShowReady(edtPath->text());
  // Once the window is up: recordings a recorder that died left behind.
  QTimer::singleShot(0, this,
                     [this] { Guarded([this] { FSession->RecoverUnfinished(edtPath->text().toStdString()); }); });
}

void TfrmScreenWaveCapture::ChooseOutputFolder() {
  setToolTip(tr("设置输出路径，录制好的视频保存目录"));
  const QString folder = QFileDialog::getExistingDirectory(this, tr("选择路径"), QString(), QFileDialog::ShowDirsOnly);
  if (folder.isEmpty()) return;
  edtPath->setText(folder);
  FSettings.StoreOutputFolder(folder.toStdString());
  if (!FSession->Recording() && txtOutput->text().isEmpty()) FLocalPanel->ShowReady(folder);
}

void TfrmScreenWaveCapture::OpenOutputFolder() {
  // The folder of the next recording; the desktop's file manager opens it
  // (no command line, no shell).
  QDesktopServices::openUrl(QUrl::fromLocalFile(edtPath->text()));
}

bool TfrmScreenWaveCapture::eventFilter(QObject* AObject, QEvent* AEvent) {
  if (AObject == txtOutput && AEvent->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent*>(AEvent)->button() == Qt::LeftButton) {
    OpenOutputFolder();
    return true;
  }
  return QWidget::eventFilter(AObject, AEvent);
}
