#include "app/recorder/RecordingSession.h"

#include <filesystem>
#include <system_error>

#include "app/recorder/SessionStrings.h"
#include "app/recorder/WriteFailure.h"

TRecordingSession::TRecordingSession(TRecordingEngine& AEngine, std::string ALibraryFolder)
    : FEngine(AEngine), FLibraryFolder(std::move(ALibraryFolder)) {
  FEngine.OnProgress = [this](const TRecordingProgress& AProgress) { HandleProgress(AProgress); };
  FEngine.OnTerminate = [this](const TRecordingTermination& AReport) { HandleTerminate(AReport); };
  FFinisher.Defer = [this](std::function<void()> ACall) {
    if (Defer)
      Defer(std::move(ACall));
    else
      ACall();
  };
  FFinisher.OnFinishing = [this](const std::filesystem::path& AFile, bool ARecovered) {
    if (OnFinishing) OnFinishing(AFile, ARecovered);
  };
  FFinisher.OnFinished = [this](const TFinishedRecording& AResult) {
    if (!AResult.Error.empty())
      Log("***Finishing " + AResult.File.string() + " failed, it stays fragmented: " + AResult.Error);
    if (OnFinished) OnFinished(AResult);
    if (!AResult.Recovered) EndSession(FFinalReport);
  };
}

void TRecordingSession::LoadLibraries() {
  if (FEngine.AVLibLoaded()) return;
  if (FEngine.LoadAVLib(FLibraryFolder))
    FEngine.RegisterCaptureDevice();
  else
    Log(FEngine.LastErrMsg());
}

void TRecordingSession::RecoverUnfinished(const std::string& AFolder) {
  const std::vector<std::filesystem::path> recordings = FindUnfinished(AFolder);
  if (recordings.empty()) return;
  LoadLibraries();
  for (const std::filesystem::path& recording : recordings) FFinisher.Add(recording, true);
}

std::string TRecordingSession::PrepareOutput(const std::string& AFolder, const std::tm& ANow) {
  LoadLibraries();
  // A recording started within the same second as the one before would
  // get its name, and the engine replaces what it writes to: the later one
  // is numbered instead. A name whose marker is left (a recording still
  // to be finished) is taken too.
  std::string name = OutputFileName(AFolder, ANow);
  std::error_code error;
  for (int number = 2; number < 1000; ++number) {
    if (!std::filesystem::exists(name, error) && !std::filesystem::exists(UnfinishedMarker(name), error)) break;
    name = OutputFileName(AFolder, ANow, number);
  }
  return name;
}

bool TRecordingSession::StartRecording(const std::string& AOutputFile, const TSessionValues& AValues) {
  const std::string videoRate = AValues.VideoRate;
  if (FFinisher.Busy()) {
    // Its task runs in the encoder; a new one would cut it short.
    const std::string message = "***The last recording is still being finished; start again in a moment.";
    Log(message);
    if (OnFailure) OnFailure(message);
    return false;
  }
  FEngine.ClearTasks();
  FPauseFlag.Flag() = 0;
  // Taken over by the task when it is added.
  FEngine.SetLivePreview(LivePreviewIntervalMs);
  FInputOptions = BuildInputOptions(PauseHandle(), AValues.LeftTop, AValues.WH, AValues.SampleRate, AValues.Stereo,
                                    AValues.RestoreToken);
  // The whole screen, with the sound chosen.
  const std::string source = "video=0:audio=" + (AValues.Sound.empty() ? std::string("-1") : AValues.Sound);
  const int task = FEngine.AddTask(source, FInputOptions);
  if (task < 0) {
    const std::string message = FEngine.LastErrMsg();
    Log("");
    Log("***File open error: " + message);
    Log("");
    if (OnFailure) OnFailure("***File open error: " + message);
    return false;
  }
  Log("");
  Log(FEngine.FileInfoText(task));

  FOutputOptions =
      BuildOutputOptions(ChooseAacEncoder([this](const std::string& AName) { return FEngine.EncoderExists(AName); }),
                         videoRate, AValues.Compatible) +
      CrashSafeOutputOptions;
  // Without its marker a recording still plays after a crash; only the
  // next start would not finish it. A folder that takes no marker will
  // refuse the recording too, with the engine's words.
  std::string markError;
  const bool marked = MarkUnfinished(AOutputFile, markError);
  if (FEngine.SetOutput(task, AOutputFile, FOutputOptions) < 0) {
    const std::string message = FEngine.LastErrMsg();
    FEngine.RemoveTask(task);
    ForgetUnfinished(AOutputFile);
    Log("");
    Log("***Cannot do convert, error: " + message);
    Log("");
    if (OnFailure) OnFailure("***Cannot do convert, error: " + message);
    return false;
  }
  if (!marked) Log("***Cannot mark the recording as unfinished: " + markError);
  Log("");
  Log("***Can do convert.");
  Log("");
  SetButtons(ssRecording);
  FRecording = true;
  FOutputFile = AOutputFile;
  FDurationUs = 0;
  FStopRequested = false;
  if (OnStarted) OnStarted();
  // Known before Start: a run that ends at once reports while Start runs.
  FRun = FEngine.Runs() + 1;
  FEngine.Start(1);
  return true;
}

void TRecordingSession::StopRecording() {
  if (!FRecording && FFinisher.Busy()) return;
  FStopRequested = true;
  SetButtons(ssStopping);
  FEngine.Stop(true);
}

void TRecordingSession::PauseRecording() {
  // The hotkeys are global, so they arrive while nothing records too: then
  // there is nothing to pause, and the buttons must stay ready to record.
  if (!FRecording) return;
  SetButtons(ssPaused);
  FEngine.Pause();
  FPauseFlag.Flag() = 1;
}

void TRecordingSession::ResumeRecording() {
  if (!FRecording) return;
  SetButtons(ssResumed);
  FEngine.Resume();
  FPauseFlag.Flag() = 0;
}

void TRecordingSession::HandleProgress(const TRecordingProgress& AProgress) {
  if (FFinisher.Running()) {
    FFinisher.HandleProgress(AProgress);
    return;
  }
  FDurationUs = AProgress.CurrentDuration;
  if (OnStatus)
    OnStatus(ProgressLine(AProgress.FrameNumber, AProgress.FPS, AProgress.CurrentSize, AProgress.CurrentDuration,
                          AProgress.DroppedFrames, AProgress.AVOffset));
}

void TRecordingSession::HandleTerminate(const TRecordingTermination& AReport) {
  if (FFinisher.Running()) {
    FFinisher.HandleTerminate(AReport);
    return;
  }
  if (AReport.Run != FRun) {
    // Late news of a recording already stopped (Ctrl+F11, then Ctrl+F12 at
    // once): its failure is still told, but the running one is not touched.
    if (AReport.Exception && OnTaskError) OnTaskError(AReport.ExceptionMsg);
    return;
  }
  if (AReport.Exception) {
    // The engine's words say what failed; the user needs why.
    std::string message = AReport.ExceptionMsg;
    if (FRecording) {
      const std::string cause = DescribeWriteFailure(message + "\n" + FEngine.LastErrMsg(), FOutputFile);
      if (!cause.empty() && message.find(cause) == std::string::npos) message = cause + "\n" + message;
    }
    if (FTaskError.empty()) FTaskError = message;
    Log("***Recording ended: " + message);
    if (OnTaskError) OnTaskError(message);
  }
  if (AReport.TaskIndex >= 0) {
    if (OnEnded) OnEnded(AReport);
    return;
  }
  if (FRecording && !FStopRequested && FTaskError.empty()) {
    // Nobody asked it to end: its source went away (the sound server, the
    // screen). The user must hear of it, with the engine's last words.
    const std::string last = FEngine.LastErrMsg();
    FTaskError = "录制意外结束 (the recording ended without being stopped)" + (last.empty() ? "" : ": " + last);
    Log("***Recording ended: " + FTaskError);
    if (OnTaskError) OnTaskError(FTaskError);
  }
  TRecordingTermination ending = AReport;
  if (!FTaskError.empty()) {
    ending.Exception = true;
    ending.ExceptionMsg = FTaskError;
  }
  FTaskError.clear();
  const bool recorded = FRecording;
  FRecording = false;
  const TMp4Layout layout = recorded ? ReadMp4Layout(FOutputFile) : TMp4Layout::Missing;
  if (layout == TMp4Layout::Fragmented) {
    // Idle once the file is finished: until then the encoder is busy.
    FFinalReport = ending;
    SetButtons(ssStopping);
    FFinisher.Add(FOutputFile, false, FDurationUs);
    return;
  }
  if (layout == TMp4Layout::Empty) {
    // Stopped before its first picture: a file without a single sample
    // would only be a file that no player plays.
    std::error_code ignored;
    std::filesystem::remove(FOutputFile, ignored);
    const std::string nothing =
        "录制在第一个画面之前停止，没有保留文件 (stopped before the first picture: no file is kept)";
    Log("***" + nothing);
    if (!ending.Exception) {
      ending.Exception = true;
      ending.ExceptionMsg = nothing;
    }
  }
  if (recorded) ForgetUnfinished(FOutputFile);
  EndSession(ending);
}

void TRecordingSession::EndSession(const TRecordingTermination& AReport) {
  SetButtons(ssIdle);
  if (OnEnded) OnEnded(AReport);
}

void TRecordingSession::SetButtons(TSessionStep AStep) {
  FButtons = NextButtonStates(FButtons, AStep);
  if (OnButtons) OnButtons(FButtons);
}

void TRecordingSession::Log(const std::string& ALine) {
  if (OnLog) OnLog(ALine);
}
