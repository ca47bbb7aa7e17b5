// Which of the main window's five recording buttons are enabled, and how
// each step of a session changes that.
#pragma once

struct TButtonStates {
  bool FullScreen = true;
  bool Area = true;
  bool Stop = true;
  bool Pause = true;
  bool Resume = true;
  bool operator==(const TButtonStates&) const = default;
};

enum TSessionStep {
  ssStartup,    // the window was created
  ssRecording,  // a recording was started
  ssPaused,     // pause requested during a recording
  ssResumed,    // resume requested during a recording
  ssStopping,   // stop requested
  ssIdle,       // the final termination report arrived
};

// The buttons after AStep, from ACurrent (a step may leave some unchanged).
TButtonStates NextButtonStates(const TButtonStates& ACurrent, TSessionStep AStep);
