#include "app/recorder/ScreenWaveCaptureFrm.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QShortcut>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "app/recorder/AppPictures.h"
#include "app/recorder/GlobalHotkeys.h"
#include "app/recorder/LocalPanel.h"
#include "app/recorder/SessionStrings.h"
#include "foundation/FFBaseComponent.h"
#include "foundation/logger/Logger.h"
#include "platform/ScreenSource.h"
#include "platform/portal/PortalInterfaces.h"
#include "platform/portal/PortalShortcuts.h"

namespace {

constexpr const char* TitleText = "Tamblor:一键点击全屏录制或区域录制开始录屏吧!";
constexpr const char* TrayHint = "Tamblor 0 0";
constexpr const char* StartupLogText = "Tamblor — 本地屏幕录像机，无需联网\n\n";

// A title bar of our own: drags the window through the window manager.
class TTitleBar : public QWidget {
public:
  using QWidget::QWidget;

protected:
  void mousePressEvent(QMouseEvent* AEvent) override {
    if (AEvent->button() == Qt::LeftButton && window()->windowHandle()) window()->windowHandle()->startSystemMove();
  }
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    QLinearGradient fill(0, 0, 0, height());
    fill.setColorAt(0, QColor(0x3b, 0x4b, 0x60));
    fill.setColorAt(1, QColor(0x2a, 0x36, 0x46));
    painter.fillRect(rect(), fill);
  }
};

const char* StyleSheet = R"(
#client { background: #f4f5f7; }
QPushButton {
  color: #1f2933; background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #ffffff, stop:1 #e6e9ee);
  border: 1px solid #aeb6c1; border-radius: 3px; padding: 0px;
}
QPushButton:hover { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #f4f9ff, stop:1 #dbe8f6); border-color: #6f95c2; }
QPushButton:pressed { background: #cfdcec; }
QPushButton:focus { border-color: #3b6ea8; }
QPushButton:disabled { color: #a3aab3; background: #eceef1; border-color: #cdd2d8; }
QComboBox { border: 1px solid #aeb6c1; border-radius: 3px; padding: 1px 4px; background: #ffffff; color: #1f2933; }
QComboBox:hover { border-color: #6f95c2; }
#localPanel { background: #ffffff; border: 1px solid #d3d8de; border-radius: 4px; }
#panelPreview { background: #1f2933; }
#txtOutput { color: #1a5fb4; border: none; border-bottom: 1px solid #9fb5cf; }
#lblStatus { color: #4a5562; }
#titleLabel { color: #ffffff; }
#titleClose { color: #dfe6ee; border: none; background: transparent; font-size: 15px; }
#titleClose:hover { background: #c0392b; color: #ffffff; }
)";

}  // namespace

TfrmScreenWaveCapture::TfrmScreenWaveCapture(std::unique_ptr<TRecordingEngine> AEngine,
                                             const std::filesystem::path& AProgramFolder)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint),
      FFEncoder(std::move(AEngine)),
      FProgramFolder(AProgramFolder),
      FSettings(SettingsFilePath(AProgramFolder)) {
  setObjectName("frmScreenWaveCapture");
  FRIZurora = std::make_unique<TRIZurora>();
  FSession = std::make_unique<TRecordingSession>(*FFEncoder, (AProgramFolder / "LibAV").string());

  setFont(QFont("Tahoma", 8));
  setStyleSheet(StyleSheet);
  setWindowIcon(AppIcon());
  setFixedSize(ClientWidth, TitleHeight + ClientHeight);
  CreateTitleBar();
  CreateControls();
  CreateHiddenControls();
  CreateTray();
  ConnectSession();

  // Start-up, in the order the window has always done it. No update check:
  // the recorder never looks for or fetches anything on the network.
  FHotkeys = new TGlobalHotkeys(this);
  connect(FHotkeys, &TGlobalHotkeys::Pressed, this, [this](int AKey) { hotykey(AKey); });
  const int grabbed = FHotkeys->RegisterAll();
  const bool portal = ResolveScreenBackend(TScreenBackend::Automatic) == TScreenBackend::Portal;
  if (portal) ExplainWaylandHotkeys(grabbed);
  // The title bar shows the label; the window and taskbar entry no text.
  setWindowTitle(QString());
  mmoLog->setPlainText(tr(StartupLogText));
  if (!portal) ExplainTakenHotkeys();
  TFFBaseComponent::DisableFPUExceptions();
  ReadSettings();
  ApplyButtons(FSession->Buttons());
}

TfrmScreenWaveCapture::~TfrmScreenWaveCapture() {
  // The encoder goes with the window: its events are detached first, then
  // it stops and waits for its tasks (so the file is finished).
  FFEncoder->OnProgress = nullptr;
  FFEncoder->OnTerminate = nullptr;
  FFEncoder->OnPreview = nullptr;
  FFEncoder->Stop(true);
}

void TfrmScreenWaveCapture::CreateTitleBar() {
  FTitleBar = new TTitleBar(this);
  FTitleBar->setObjectName("titleBar");
  FTitleBar->setGeometry(0, 0, ClientWidth, TitleHeight);
  auto* picture = new QLabel(FTitleBar);
  picture->setObjectName("titlePicture");
  picture->setPixmap(DrawAppIcon(18));
  picture->setGeometry(6, (TitleHeight - 18) / 2, 18, 18);
  auto* label = new QLabel(tr(TitleText), FTitleBar);
  label->setObjectName("titleLabel");
  label->setGeometry(150, 0, 440, TitleHeight);
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  FbtnClose = new QToolButton(FTitleBar);
  FbtnClose->setObjectName("titleClose");
  FbtnClose->setText(QString::fromUtf8("✕"));
  FbtnClose->setToolTip(tr("最小化到托盘"));
  FbtnClose->setGeometry(ClientWidth - 34, 0, 34, TitleHeight);
  FbtnClose->setFocusPolicy(Qt::NoFocus);
  // Hidden on the press already: the window is out of the way before the
  // button is released.
  connect(FbtnClose, &QToolButton::pressed, this, [this] { SendToTray(); });
  connect(FbtnClose, &QToolButton::clicked, this, [this] {
    if (TrayAvailable()) hide();
  });
}

void TfrmScreenWaveCapture::CreateControls() {
  FClient = new QWidget(this);
  FClient->setObjectName("client");
  FClient->setAttribute(Qt::WA_StyledBackground);
  FClient->setGeometry(0, TitleHeight, ClientWidth, ClientHeight);

  auto* logo = new QLabel(FClient);
  logo->setObjectName("logo");
  logo->setGeometry(1, 0, 114, 65);
  logo->setPixmap(DrawLogo(QSize(114, 65)));

  auto makeButton = [this](const char* AName, const QString& ACaption, const QString& AHint, QRect ABounds) {
    auto* button = new QPushButton(ACaption, FClient);
    button->setObjectName(AName);
    button->setToolTip(AHint);
    button->setGeometry(ABounds);
    return button;
  };
  FbtnFullScreen = makeButton("btnFullScreen", tr("全屏录制"), " Ctrl + F12", {137, 8, 75, 34});
  FbtnArea = makeButton("btnArea", tr("区域录制"), QString(), {213, 8, 75, 34});
  FbtnStop = makeButton("btnStop", tr("停止"), "Ctrl + F11", {314, 13, 50, 27});
  FbtnPause = makeButton("btnPause", tr("暂停"), "Ctrl + F10", {365, 13, 50, 27});
  FbtnResume = makeButton("btnResume", tr("复位"), "Ctrl + F9", {415, 13, 50, 27});
  FbtnOutputFolder =
      makeButton("btnOutputFolder", QString(), tr("设置输出路径，录制好的视频保存目录"), {461, 8, 25, 34});
  FbtnOutputFolder->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));
  FbtnOutputFolder->setCursor(Qt::PointingHandCursor);

  cbbVideoRate = new QComboBox(FClient);
  cbbVideoRate->setObjectName("cbbVideoRate");
  for (const std::string& item : VideoRateItems()) cbbVideoRate->addItem(QString::fromStdString(item));
  cbbVideoRate->setCurrentIndex(DefaultVideoRateIndex);
  cbbVideoRate->setGeometry(485, 13, 65, 26);

  // The video's format: the RGB of the default, or H.264 4:2:0 that phones,
  // hardware decoders and other systems' players decode (kept in the
  // settings file as "video=rgb" or "video=compatible").
  cbbVideoFormat = new QComboBox(FClient);
  cbbVideoFormat->setObjectName("cbbVideoFormat");
  cbbVideoFormat->addItem(tr("RGB 原色"));
  cbbVideoFormat->addItem(tr("兼容 4:2:0"));
  cbbVideoFormat->setToolTip(tr("视频格式：RGB 画质最好；兼容格式在手机和其他系统的播放器上也能播放"));
  cbbVideoFormat->setGeometry(555, 13, 110, 26);
  cbbSound = new QComboBox(FClient);
  cbbSound->setObjectName("cbbSound");
  cbbSound->addItem(tr("麦克风"));
  cbbSound->addItem(tr("系统声音"));
  cbbSound->addItem(tr("麦克风+系统"));
  cbbSound->setToolTip(tr("录制的声音：麦克风、电脑播放的声音，或两者混合"));
  cbbSound->setGeometry(610, 50, 78, 26);

  FLocalPanel = new TLocalPanel(FClient);
  FLocalPanel->setGeometry(137, 46, 468, 60);

  txtOutput = new QLabel(FClient);
  txtOutput->setObjectName("txtOutput");
  txtOutput->setCursor(Qt::PointingHandCursor);
  txtOutput->move(137, 107);
  txtOutput->installEventFilter(this);
  txtOutput->hide();  // until the first recording names a file

  lblStatus = new QLabel("Status", FClient);
  lblStatus->setObjectName("lblStatus");
  // Below the logo, one field of the progress line a line (ShowStatus).
  lblStatus->setGeometry(8, 68, 126, 58);
  lblStatus->setAlignment(Qt::AlignLeft | Qt::AlignBottom);

  connect(FbtnFullScreen, &QPushButton::clicked, this, [this] { Guarded([this] { RecordFullScreen(); }); });
  connect(FbtnArea, &QPushButton::clicked, this, [this] { Guarded([this] { RecordArea(); }); });
  connect(FbtnStop, &QPushButton::clicked, this, [this] { Guarded([this] { StopRecording(); }); });
  connect(FbtnPause, &QPushButton::clicked, this, [this] { Guarded([this] { PauseRecording(); }); });
  connect(FbtnResume, &QPushButton::clicked, this, [this] { Guarded([this] { ResumeRecording(); }); });
  connect(FbtnOutputFolder, &QPushButton::clicked, this, [this] { Guarded([this] { ChooseOutputFolder(); }); });

  // Ctrl+S, Ctrl+P, Ctrl+R anywhere in the window, exactly with Ctrl.
  struct TKey {
    Qt::Key Key;
    QPushButton* TfrmScreenWaveCapture::*Button;
    void (TfrmScreenWaveCapture::*Handler)();
  };
  for (const TKey& key :
       {TKey{Qt::Key_S, &TfrmScreenWaveCapture::FbtnStop, &TfrmScreenWaveCapture::StopRecording},
        TKey{Qt::Key_P, &TfrmScreenWaveCapture::FbtnPause, &TfrmScreenWaveCapture::PauseRecording},
        TKey{Qt::Key_R, &TfrmScreenWaveCapture::FbtnResume, &TfrmScreenWaveCapture::ResumeRecording}}) {
    auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | key.Key), this);
    connect(shortcut, &QShortcut::activated, this, [this, key] {
      if ((this->*key.Button)->isEnabled()) Guarded([this, key] { (this->*key.Handler)(); });
    });
  }
}

void TfrmScreenWaveCapture::CreateHiddenControls() {
  // Below the client area, so never seen: they hold the session's values.
  edtLeftTop = new QLineEdit("10,10", FClient);
  edtLeftTop->setObjectName("edtLeftTop");
  edtLeftTop->setGeometry(8, ClientHeight + 8, 80, 21);
  edtWH = new QLineEdit("320,240", FClient);
  edtWH->setObjectName("edtWH");
  edtWH->setGeometry(96, ClientHeight + 8, 80, 21);
  cboSampleRate = new QComboBox(FClient);
  cboSampleRate->setObjectName("cboSampleRate");
  for (const std::string& item : SampleRateItems()) cboSampleRate->addItem(QString::fromStdString(item));
  cboSampleRate->setGeometry(184, ClientHeight + 8, 80, 21);
  rdoStereo = new QRadioButton("Stereo", FClient);
  rdoStereo->setObjectName("rdoStereo");
  rdoStereo->setChecked(true);
  rdoStereo->setGeometry(272, ClientHeight + 8, 60, 21);
  rdoMono = new QRadioButton("Mono", FClient);
  rdoMono->setObjectName("rdoMono");
  rdoMono->setGeometry(336, ClientHeight + 8, 60, 21);
  cboLogLevel = new QComboBox(FClient);
  cboLogLevel->setObjectName("cboLogLevel");
  cboLogLevel->addItems({"Quiet", "Panic", "Fatal", "Error", "Warning", "Info", "Verbose", "Debug", "Trace"});
  cboLogLevel->setCurrentIndex(llInfo);
  cboLogLevel->setToolTip("LogLevel");
  cboLogLevel->setGeometry(404, ClientHeight + 8, 80, 21);
  connect(cboLogLevel, &QComboBox::currentIndexChanged, this, [this](int AIndex) { cboLogLevelChange(AIndex); });
  edtPath = new QLineEdit(FClient);
  edtPath->setObjectName("edtPath");
  edtPath->setPlaceholderText(tr("文件输出路径"));
  edtPath->setGeometry(492, ClientHeight + 8, 190, 21);
  mmoLog = new QPlainTextEdit(FClient);
  mmoLog->setObjectName("mmoLog");
  mmoLog->setReadOnly(true);
  mmoLog->setGeometry(8, ClientHeight + 36, 676, 0);
}

void TfrmScreenWaveCapture::CreateTray() {
  FTrayIcon = new QSystemTrayIcon(AppIcon(), this);
  FTrayIcon->setToolTip(TrayHint);
  auto* menu = new QMenu(this);
  menu->setObjectName("trayMenu");
  menu->addAction(tr("Tamblor给我出来!"), this, [this] { ShowFromTray(); });
  menu->addAction(tr("显示日志"), this, [this] { ShowLog(); });
  menu->addSeparator();
  menu->addAction(tr("退出"), this, [this] { QuitWhenFinished(); });
  FTrayIcon->setContextMenu(menu);
  connect(FTrayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason AReason) {
    if (AReason == QSystemTrayIcon::Trigger || AReason == QSystemTrayIcon::DoubleClick) ShowFromTray();
  });
  FTrayIcon->show();
}

void TfrmScreenWaveCapture::showEvent(QShowEvent* AEvent) {
  QWidget::showEvent(AEvent);
  static bool centred = false;
  if (!centred) {
    centred = true;
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    move(screen.x() + (screen.width() - width()) / 2, screen.y() + (screen.height() - height()) / 2);
  }
}

void TfrmScreenWaveCapture::paintEvent(QPaintEvent*) {
  // The frame around the window, which has no border of the window manager.
  QPainter painter(this);
  painter.setPen(QColor(0x2a, 0x36, 0x46));
  painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

bool TfrmScreenWaveCapture::TrayAvailable() const { return FTrayIcon && QSystemTrayIcon::isSystemTrayAvailable(); }

void TfrmScreenWaveCapture::SendToTray() {
  // Without a tray (GNOME without its extension, many tiling desktops) a
  // hidden window could never be shown again: it is minimised instead, and
  // the taskbar or window list brings it back.
  if (!TrayAvailable()) {
    showMinimized();
    return;
  }
  hide();
  setWindowState(windowState() | Qt::WindowMinimized);
  if (!FTrayIcon->isVisible()) FTrayIcon->show();
}

void TfrmScreenWaveCapture::ShowFromTray() {
  setWindowState(windowState() & ~Qt::WindowMinimized);
  showNormal();
  raise();
  activateWindow();
}

void TfrmScreenWaveCapture::ShowLog() {
  if (!FLogWindow) {
    FLogWindow = new QWidget(nullptr, Qt::Window);
    FLogWindow->setObjectName("logWindow");
    FLogWindow->setWindowTitle(tr("Tamblor 日志"));
    FLogWindow->setWindowIcon(AppIcon());
    FLogWindow->setAttribute(Qt::WA_DeleteOnClose, false);
    auto* layout = new QVBoxLayout(FLogWindow);
    auto* top = new QHBoxLayout();
    top->addWidget(new QLabel(tr("日志级别:"), FLogWindow));
    // The same list as cboLogLevel: one model, one current entry.
    auto* level = new QComboBox(FLogWindow);
    level->setModel(cboLogLevel->model());
    level->setCurrentIndex(cboLogLevel->currentIndex());
    level->setToolTip("LogLevel");
    connect(level, &QComboBox::currentIndexChanged, cboLogLevel, &QComboBox::setCurrentIndex);
    connect(cboLogLevel, &QComboBox::currentIndexChanged, level, &QComboBox::setCurrentIndex);
    top->addWidget(level);
    top->addStretch();
    layout->addLayout(top);
    // A second view of mmoLog's own document.
    auto* view = new QPlainTextEdit(FLogWindow);
    view->setObjectName("logView");
    view->setReadOnly(true);
    view->setDocument(mmoLog->document());
    view->setFont(QFont("DejaVu Sans Mono", 9));
    layout->addWidget(view);
    FLogWindow->resize(640, 360);
    connect(this, &QObject::destroyed, FLogWindow, &QObject::deleteLater);
  }
  FLogWindow->show();
  FLogWindow->raise();
  FLogWindow->activateWindow();
}

void TfrmScreenWaveCapture::closeEvent(QCloseEvent* AEvent) {
  if (QuitWhenFinished())
    AEvent->accept();
  else
    AEvent->ignore();
}

bool TfrmScreenWaveCapture::QuitWhenFinished() {
  // A recording is stopped and finished into an ordinary MP4 first; the
  // program ends when that is done (or, should it hang, after a minute: the
  // fragmented file plays and the next start finishes it). Asked again
  // meanwhile, it ends at once.
  if (!FClosing && !FQuitWhenFinished && (FSession->Recording() || FSession->Finishing())) {
    FQuitWhenFinished = true;
    hide();
    QTimer::singleShot(60000, this, [this] { Quit(); });
    if (FSession->Recording()) Guarded([this] { StopRecording(); });
    return false;
  }
  Quit();
  return true;
}

void TfrmScreenWaveCapture::Quit() {
  // FormCloseQuery: detach the events, stop with waiting (the file is
  // finished), then the program ends.
  if (!FClosing) {
    FClosing = true;
    FFEncoder->OnProgress = nullptr;
    FFEncoder->OnTerminate = nullptr;
    FFEncoder->OnPreview = nullptr;
    try {
      FFEncoder->Stop(true);
    } catch (const std::exception&) {
      // Closing goes on: the encoder's destructor stops once more.
    }
  }
  if (FLogWindow) FLogWindow->close();
  QApplication::quit();
}

void TfrmScreenWaveCapture::hotykey(int AKey) {
  switch (AKey) {
    case TGlobalHotkeys::vkF12:
      Guarded([this] { RecordFullScreen(); });
      break;
    case TGlobalHotkeys::vkF11:
      Guarded([this] { StopRecording(); });
      break;
    case TGlobalHotkeys::vkF10:
      Guarded([this] { PauseRecording(); });
      break;
    case TGlobalHotkeys::vkF9:
      Guarded([this] { ResumeRecording(); });
      break;
  }
}

void TfrmScreenWaveCapture::ExplainWaylandHotkeys(int AGrabbed) {
  // A Wayland desktop hands keys only to the window that has the focus
  // (XWayland serves X11 key grabs only then); without any grab the
  // window's own shortcuts take the keys.
  if (AGrabbed == 0) {
    for (const auto& [key, code] : {std::pair{Qt::Key_F12, TGlobalHotkeys::vkF12},
                                    {Qt::Key_F11, TGlobalHotkeys::vkF11},
                                    {Qt::Key_F10, TGlobalHotkeys::vkF10},
                                    {Qt::Key_F9, TGlobalHotkeys::vkF9}}) {
      auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | key), this);
      connect(shortcut, &QShortcut::activated, this, [this, code = code] { hotykey(code); });
    }
  }
  if (PortalOffers("org.freedesktop.portal.GlobalShortcuts")) {
    // The desktop may show its own dialog for the keys: the binding waits
    // for it on a thread of its own, so that the window stays usable; a
    // user who takes longer than this keeps the keys of the window.
    constexpr int BindTimeoutMs = 30000;
    struct TBinding {
      std::mutex Lock;
      bool Done = false;
      TPlatformResult Result;
      std::unique_ptr<TPortalShortcuts> Shortcuts;
    };
    auto binding = std::make_shared<TBinding>();
    std::vector<TPortalShortcut> wanted{{"record", tr("录制全屏").toStdString(), "CTRL+F12"},
                                        {"stop", tr("停止录制").toStdString(), "CTRL+F11"},
                                        {"pause", tr("暂停录制").toStdString(), "CTRL+F10"},
                                        {"resume", tr("继续录制").toStdString(), "CTRL+F9"}};
    // Detached: a window closed during the desktop's dialog must not wait
    // for it; the thread keeps only its own share of the binding.
    std::thread([binding, wanted = std::move(wanted)] {
      auto shortcuts = std::make_unique<TPortalShortcuts>();
      TPlatformResult bound = shortcuts->Bind(wanted, BindTimeoutMs);
      std::lock_guard<std::mutex> guard(binding->Lock);
      binding->Result = std::move(bound);
      binding->Shortcuts = std::move(shortcuts);
      binding->Done = true;
    }).detach();
    // The portal's presses come on a bus connection of their own, read
    // without waiting.
    auto* poll = new QTimer(this);
    connect(poll, &QTimer::timeout, this, [this, poll, binding] {
      if (!FPortalShortcuts) {
        std::lock_guard<std::mutex> guard(binding->Lock);
        if (!binding->Done) return;
        if (!binding->Result) {
          // Refused or failed: the window's keys stay, and the log says why.
          poll->stop();
          AppendLog(tr("全局快捷键不可用：%1").arg(QString::fromStdString(binding->Result.Text)));
          return;
        }
        FPortalShortcuts = std::move(binding->Shortcuts);
      }
      for (const std::string& id : FPortalShortcuts->TakeActivated()) {
        if (id == "record") hotykey(TGlobalHotkeys::vkF12);
        if (id == "stop") hotykey(TGlobalHotkeys::vkF11);
        if (id == "pause") hotykey(TGlobalHotkeys::vkF10);
        if (id == "resume") hotykey(TGlobalHotkeys::vkF9);
      }
      if (FPortalShortcuts->Closed()) {
        poll->stop();
        AppendLog(tr("桌面结束了全局快捷键：Ctrl+F12、Ctrl+F11、Ctrl+F10 和 Ctrl+F9 只在 Tamblor 窗口有焦点时有效。"));
      }
    });
    poll->start(50);
    return;
  }
  // Said once, not at every start: the settings file remembers it.
  if (FSettings.ReadValue("hotkeys_notice") == "shown") return;
  FSettings.StoreValue("hotkeys_notice", "shown");
  const QString text =
      tr("这个桌面不提供全局快捷键：Ctrl+F12、Ctrl+F11、Ctrl+F10 和 Ctrl+F9 只在 Tamblor 窗口有焦点时有效。");
  AppendLog(text);
  // Not modal: the window stays usable while the note is read.
  auto* note = new QMessageBox(QMessageBox::Information, tr("提示"), text, QMessageBox::Ok, this);
  note->setObjectName("hotkeysNotice");
  note->setAttribute(Qt::WA_DeleteOnClose);
  note->setModal(false);
  QTimer::singleShot(0, note, &QWidget::show);
}

void TfrmScreenWaveCapture::ExplainTakenHotkeys() {
  // Some desktops keep these keys for themselves (Ctrl+F12 shows the
  // desktop on one, Ctrl+F9 to F12 switch workspaces on another). A key
  // grabbed on the root window reaches its holder whichever window has the
  // focus, so the window cannot take it either: the log says which keys
  // do nothing here.
  if (FHotkeys->Taken().empty()) return;
  QStringList names;
  for (int key : FHotkeys->Taken()) names << QStringLiteral("Ctrl+F%1").arg(9 + key - TGlobalHotkeys::vkF9);
  AppendLog(tr("另一个程序占用了 %1：请改用窗口中的按钮。").arg(names.join(tr("、"))));
}

void TfrmScreenWaveCapture::cboLogLevelChange(int AIndex) {
  if (AIndex >= llQuiet && AIndex <= llTrace) FRIZurora->SetLogLevel(static_cast<TLogLevel>(AIndex));
}

void TfrmScreenWaveCapture::Guarded(const std::function<void()>& AHandler) {
  try {
    AHandler();
  } catch (const std::exception& error) {
    const QString message = QString::fromStdString(error.what());
    AppendLog(message);
    ShowFailure(message);
    QMessageBox::critical(this, QString(), message);
  }
}

void TfrmScreenWaveCapture::ShowFailure(const QString& AMessage) {
  lblStatus->setStyleSheet("color: #c0261c;");
  lblStatus->setText(tr("录制失败"));
  lblStatus->setToolTip(AMessage);
  FLocalPanel->ShowFailure(AMessage);
  // Hidden in the tray, the window says nothing: the tray does.
  if (!isVisible() && FTrayIcon) FTrayIcon->showMessage("Tamblor", AMessage, QSystemTrayIcon::Warning, 8000);
}

void TfrmScreenWaveCapture::ShowStatus(const QString& ALine) {
  lblStatus->setStyleSheet(QString());
  lblStatus->setToolTip(ALine);
  // Wrapped where the label chose, the last field ran off its bottom; one
  // field a line, in a font small enough for the longest, every field shows.
  // When even the smallest font leaves too many lines (health and sound
  // fields on a bad recording), short fields share a line.
  const QStringList fields = ALine.split("; ");
  const QRect room = lblStatus->contentsRect();
  QFont font = this->font();
  QString text;
  auto fits = [&](bool AShareLines, qreal ASize) {
    font.setPointSizeF(ASize);
    const QFontMetrics metrics(font);
    QStringList lines;
    for (const QString& field : fields) {
      if (AShareLines && !lines.isEmpty() && metrics.horizontalAdvance(lines.back() + "  " + field) <= room.width())
        lines.back() += "  " + field;
      else
        lines.append(field);
    }
    text = lines.join('\n');
    const QRect needed = metrics.boundingRect(room, int(lblStatus->alignment()), text);
    return needed.width() <= room.width() && needed.height() <= room.height();
  };
  const qreal largest = font.pointSizeF();
  bool done = false;
  for (bool share : {false, true})
    for (qreal size = largest; !done && size > 5; size -= 0.5) done = fits(share, size);
  lblStatus->setText(text);
  lblStatus->setFont(font);
}

void TfrmScreenWaveCapture::AppendLog(const QString& ALine) {
  // The engine's messages break their lines with "\r\n".
  QString text = ALine;
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  mmoLog->appendPlainText(text);
  // Also on standard error, where a desktop session keeps it in its journal.
  for (const QString& line : text.split('\n')) std::fprintf(stderr, "tamblor: %s\n", line.toUtf8().constData());
}

void TfrmScreenWaveCapture::ApplyButtons(const TButtonStates& AButtons) {
  FbtnFullScreen->setEnabled(AButtons.FullScreen);
  FbtnArea->setEnabled(AButtons.Area);
  FbtnStop->setEnabled(AButtons.Stop);
  FbtnPause->setEnabled(AButtons.Pause);
  FbtnResume->setEnabled(AButtons.Resume);
}
