#include "app/recorder/ButtonStates.h"

TButtonStates NextButtonStates(const TButtonStates& ACurrent, TSessionStep AStep) {
  TButtonStates next = ACurrent;
  // The area button is never disabled: a second request while recording is
  // refused by the engine with a message, not by the window.
  next.Area = true;
  switch (AStep) {
    case ssStartup:
      next = TButtonStates{};
      break;
    case ssRecording:
    case ssResumed:
      next.FullScreen = false;
      next.Stop = true;
      next.Pause = true;
      next.Resume = false;
      break;
    case ssPaused:
      next.FullScreen = false;
      next.Stop = true;
      next.Pause = false;
      next.Resume = true;
      break;
    case ssStopping:
      // Only the stop button: while recording the full-screen button is off
      // already, and a stop with nothing running changes nothing else.
      next.Stop = false;
      break;
    case ssIdle:
      next = {true, true, false, false, false};
      break;
  }
  return next;
}
