#include <chrono>

#include "capture/FrameForm.h"

TFlashThread::TFlashThread(TFrameForm* AOwner) : FOwner(AOwner), FThread([this] { Execute(); }) {}

TFlashThread::~TFlashThread() {
  FTerminated.Set();
  if (FThread.joinable()) FThread.join();
}

void TFlashThread::Execute() {
  // Repositioned every pass (about 10 ms), raised every 10th (about
  // 100 ms), flashed every 50th (about 500 ms).
  int counter = 0;
  do {
    if (counter == 49) {
      FOwner->Flash();
      counter = 0;
    } else {
      ++counter;
    }
    FOwner->AdjustPosition(counter % 10 == 0);
  } while (!FTerminated.WaitFor(std::chrono::milliseconds(10)));
}
