// One recording session of the main window: from a capture rectangle to a
// started task of the encoder, and what stop, pause, resume and the
// encoder's reports do. Holds no widget: the window gives the values of its
// controls with each request and shows what the session reports through
// its events.
//
// Thread contract: main thread only. Operations of the engine may raise
// TEngineError; the session lets them through to the window's handler.
#pragma once

#include <ctime>
#include <functional>
#include <string>

#include "app/recorder/ButtonStates.h"
#include "app/recorder/RecordingEngine.h"
#include "app/recorder/RecordingRecovery.h"
#include "foundation/PauseFlagRegistry.h"

// The values of the window's controls a start reads.
struct TSessionValues {
  std::string LeftTop = "10,10";
  std::string WH = "320,240";
  std::string SampleRate = "44100";
  bool Stereo = true;
  std::string VideoRate = "1000k";
  // H.264 4:2:0 (High) instead of RGB, for players that decode no RGB.
  bool Compatible = false;
  // Wayland: the portal's token for the screen chosen before (empty: ask).
  std::string RestoreToken;
  // What is heard: the capture device's sound ("-1" the microphone,
  // "system" what the computer plays, "mic+system" both mixed).
  std::string Sound = "-1";
};

class TRecordingSession {
public:
  // The live preview of a recording: four pictures a second.
  static constexpr int32_t LivePreviewIntervalMs = 250;

  // ALibraryFolder: the "LibAV" folder beside the program.
  TRecordingSession(TRecordingEngine& AEngine, std::string ALibraryFolder);
  TRecordingSession(const TRecordingSession&) = delete;
  TRecordingSession& operator=(const TRecordingSession&) = delete;

  // Loads the libraries once and registers the capture device; returns
  // the output file name for AFolder at ANow (local time).
  std::string PrepareOutput(const std::string& AFolder, const std::tm& ANow);
  // Builds both strings, creates the task and starts it. False when the
  // task was refused (the log tells why, OnFailure too).
  bool StartRecording(const std::string& AOutputFile, const TSessionValues& AValues);
  // While a finished recording is being rewritten, only a running
  // recording is stopped: the rewrite itself is never cut short.
  void StopRecording();
  void PauseRecording();
  void ResumeRecording();

  const TButtonStates& Buttons() const { return FButtons; }
  // The pause flag's handle for "-pause_pointer": one per process.
  int64_t PauseHandle() const { return FPauseFlag.Handle(); }
  int32_t PauseFlag() const { return FPauseFlag.Flag().load(); }
  bool Recording() const { return FRecording; }
  // A recording is being finished (or waits for it).
  bool Finishing() const { return FFinisher.Busy(); }
  // Loads the libraries if needed and finishes every recording a recorder
  // that died left in AFolder, one after another.
  void RecoverUnfinished(const std::string& AFolder);
  // The input and output strings of the last start.
  const std::string& InputOptions() const { return FInputOptions; }
  const std::string& OutputOptions() const { return FOutputOptions; }

  // One entry of the session log (may span lines; "" is an empty line).
  std::function<void(const std::string& ALine)> OnLog;
  std::function<void(const TButtonStates& AButtons)> OnButtons;
  // The progress line.
  std::function<void(const std::string& ALine)> OnStatus;
  // A start that failed, with the engine's message: the log lies outside
  // the window, so the window shows this where the user sees it.
  std::function<void(const std::string& AMessage)> OnFailure;
  // A task ended with a fatal error (a warning box); a write failure's
  // cause in words comes first.
  std::function<void(const std::string& AMessage)> OnTaskError;
  // A recording was started (after the buttons changed) or has ended.
  std::function<void()> OnStarted;
  // Reported after a recording's finishing, when it had to be finished.
  std::function<void(const TRecordingTermination& AReport)> OnEnded;
  // A recording is being finished: the one just ended, or one recovered.
  std::function<void(const std::filesystem::path& AFile, bool ARecovered)> OnFinishing;
  std::function<void(const TFinishedRecording& AResult)> OnFinished;
  // Runs a call after the engine's current event has returned (the window
  // queues it on its event loop). Unset: at once.
  std::function<void(std::function<void()>)> Defer;

private:
  void SetButtons(TSessionStep AStep);
  void Log(const std::string& ALine);
  void HandleProgress(const TRecordingProgress& AProgress);
  void HandleTerminate(const TRecordingTermination& AReport);
  void LoadLibraries();
  void EndSession(const TRecordingTermination& AReport);

  TRecordingEngine& FEngine;
  std::string FLibraryFolder;
  TPauseFlagRegistration FPauseFlag;
  TButtonStates FButtons;
  bool FRecording = false;
  // The number of the run this session started last.
  uint64_t FRun = 0;
  std::string FInputOptions, FOutputOptions;
  std::filesystem::path FOutputFile;
  bool FStopRequested = false;
  int64_t FDurationUs = 0;
  TRecordingFinisher FFinisher{FEngine};
  // The recording's final report, held until its file is finished.
  TRecordingTermination FFinalReport;
  // The first error a task of the recording reported, with its cause.
  std::string FTaskError;
};
