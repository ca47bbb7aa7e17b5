// tamblor: the screen recorder.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <cstdio>
#include <filesystem>

#include "app/recorder/AppPictures.h"
#include "app/recorder/EncoderEngine.h"
#include "app/recorder/ScreenWaveCaptureFrm.h"
#include "app/recorder/SingleInstance.h"
#include "foundation/MainThread.h"

namespace {

int SignalPipe[2] = {-1, -1};

void OnTerminationSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = write(SignalPipe[1], &byte, 1);
}

std::filesystem::path ProgramFolder() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::current_path() : self.parent_path();
}

}  // namespace

int main(int argc, char* argv[]) {
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
    std::fprintf(stderr, "tamblor: no desktop to show the recorder on (DISPLAY is not set).\n");
    return 1;
  }
  QApplication application(argc, argv);
  QApplication::setApplicationName("tamblor");
  QApplication::setApplicationDisplayName(QString());
  QApplication::setDesktopFileName("tamblor");
  QApplication::setWindowIcon(AppIcon());
  // Hiding to the tray or closing the log window never ends the program;
  // closing the main window and "退出" do.
  QApplication::setQuitOnLastWindowClosed(false);

  TSingleInstanceLock lock;
  std::string lockError;
  if (!lock.Acquire(SingleInstanceLockPath(), lockError)) {
    if (lockError.empty()) {
      QMessageBox::information(nullptr, "提示", "对不起，Tamblor已运行，检查桌面右下角Tamblor图标！");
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

  TfrmScreenWaveCapture window(std::make_unique<TEncoderEngine>(), ProgramFolder());

  // SIGTERM and SIGINT close the window as the user would, so a recording
  // is finished before the program ends.
  if (pipe2(SignalPipe, O_CLOEXEC) == 0) {
    struct sigaction action {};
    action.sa_handler = OnTerminationSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    auto* notifier = new QSocketNotifier(SignalPipe[0], QSocketNotifier::Read, &window);
    QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window] {
      char byte;
      [[maybe_unused]] const ssize_t read = ::read(SignalPipe[0], &byte, 1);
      window.close();
    });
  }

  window.show();
  const int result = QApplication::exec();
  SetMainThreadWakeup({});
  return result;
}
