#include <chrono>

#include "capture/FrameForm.h"

TFlashThread::TFlashThread(TFrameForm* AOwner) : FOwner(AOwner), FThread([this] { Execute(); }) {}

TFlashThread::~TFlashThread() {
  FTerminated.Set();
  if (FThread.joinable()) FThread.join();
}

void TFlashThread::Execute() {
  // Repositioned every pass (about 10 ms), raised every 10th (about
  // 100 ms), flashed every 50th (about 500 ms). A rectangle of the whole
  // screen never moves: then only the passes that raise or flash are made,
  // rather than waking a hundred times a second for nothing.
  const int step = FOwner->FollowsAWindow() ? 1 : 10;
  int counter = 0;
  do {
    if (counter + step >= 50) {
      FOwner->Flash();
      counter = 0;
    } else {
      counter += step;
    }
    FOwner->AdjustPosition(counter % 10 == 0);
  } while (!FTerminated.WaitFor(std::chrono::milliseconds(10 * step)));
}
