// tamblor: the screen recorder.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QLocale>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <string>

#include "app/recorder/AppPictures.h"
#include "app/recorder/EncoderEngine.h"
#include "app/recorder/ScreenWaveCaptureFrm.h"
#include "app/recorder/SingleInstance.h"
#include "app/recorder/Translation.h"
#include "foundation/MainThread.h"

namespace {

constexpr const char* UsageText =
    "Usage: tamblor [--help | --version] [Qt options]\n"
    "A one-click screen recorder: its window records the whole screen (Ctrl+F12)\n"
    "or an area you frame, with the sound of the default source, into an MP4\n"
    "file in the folder kept in setting.ini. Ctrl+F10 pauses, Ctrl+F9 resumes,\n"
    "Ctrl+F11 stops; the keys work while the window is hidden too.\n"
    "SIGTERM and SIGINT finish the recording and end the program.\n"
    "To record from a script, see tamblor-convert --help.\n";

int SignalPipe[2] = {-1, -1};

// The signal's number travels through the pipe to the event loop.
void OnSignal(int ASignal) {
  const char byte = static_cast<char>(ASignal);
  [[maybe_unused]] const ssize_t written = write(SignalPipe[1], &byte, 1);
}

std::filesystem::path ProgramFolder() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::current_path() : self.parent_path();
}

}  // namespace

int main(int argc, char* argv[]) {
  // Answered without a desktop, before the toolkit takes its own options.
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::printf("%s", UsageText);
      return 0;
    }
    if (argument == "--version") {
      std::printf("tamblor %s\n", TAMBLOR_VERSION);
      return 0;
    }
  }
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
    std::fprintf(stderr, "tamblor: no desktop to show the recorder on (DISPLAY is not set).\n");
    return 1;
  }
  QApplication application(argc, argv);
  QApplication::setApplicationName("tamblor");
  QApplication::setApplicationDisplayName(QString());
  QApplication::setDesktopFileName("tamblor");
  QApplication::setWindowIcon(AppIcon());
  InstallTranslation(QLocale::system());
  // Hiding to the tray or closing the log window never ends the program;
  // closing the main window and "退出" do.
  QApplication::setQuitOnLastWindowClosed(false);

  // A second start may ask for the window before there is one: until the
  // handler below is in place, that request must not end the program.
  signal(SIGUSR1, SIG_IGN);
  TSingleInstanceLock lock;
  std::string lockError;
  if (!lock.Acquire(SingleInstanceLockPath(), lockError)) {
    if (lockError.empty()) {
      // The running recorder brings its window to the front (it may be
      // hidden in a tray the user cannot find, or have none).
      if (const pid_t holder = TSingleInstanceLock::Holder(SingleInstanceLockPath()); holder > 0) kill(holder, SIGUSR1);
      QMessageBox::information(
          nullptr, QCoreApplication::translate("main", "提示"),
          QCoreApplication::translate("main", "对不起，Tamblor已运行，检查桌面右下角Tamblor图标！"));
      return 0;
    }
    // Without a lock file the rule cannot be kept; recording matters more.
    std::fprintf(stderr, "tamblor: %s\n", lockError.c_str());
  }

  // Calls that the engine's workers hand to the main thread run from the
  // event loop.
  SetMainThread();
  SetMainThreadWakeup([] {
    QMetaObject::invokeMethod(
        qApp, [] { CheckSynchronize(); }, Qt::QueuedConnection);
  });

  // While a stop waits for the file to be finished, the window keeps being
  // painted and answering: the wait runs the event loop in short slices.
  auto serveEvents = [] {
    QEventLoop slice;
    QTimer::singleShot(20, &slice, &QEventLoop::quit);
    // Once the application quits, no loop runs any more (closing stops the
    // recording too): then only the engine's queued calls are served.
    if (slice.exec() < 0) CheckSynchronize(20);
  };
  TfrmScreenWaveCapture window(std::make_unique<TEncoderEngine>(serveEvents), ProgramFolder());

  // SIGTERM and SIGINT end the program as closing the window does, so a
  // recording is finished before the program ends (also while the window
  // is hidden in the tray, where it would get no close event). SIGUSR1 comes from a second start
  // of the program: the window comes to the front.
  if (pipe2(SignalPipe, O_CLOEXEC) == 0) {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGUSR1, &action, nullptr);
    auto* notifier = new QSocketNotifier(SignalPipe[0], QSocketNotifier::Read, &window);
    QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window] {
      char byte = 0;
      if (::read(SignalPipe[0], &byte, 1) != 1) return;
      if (byte == SIGUSR1)
        window.ShowFromTray();
      else
        window.QuitWhenFinished();
    });
  }

  window.show();
  const int result = QApplication::exec();
  SetMainThreadWakeup({});
  return result;
}
