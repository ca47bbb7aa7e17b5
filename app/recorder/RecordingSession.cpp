#include "app/recorder/RecordingSession.h"

#include "app/recorder/SessionStrings.h"

namespace {

// The capture device's source: the whole screen and the default source.
constexpr const char* CaptureSource = "video=0:audio=-1";

}  // namespace

TRecordingSession::TRecordingSession(TRecordingEngine& AEngine, std::string ALibraryFolder)
    : FEngine(AEngine), FLibraryFolder(std::move(ALibraryFolder)) {
  FEngine.OnProgress = [this](const TRecordingProgress& AProgress) { HandleProgress(AProgress); };
  FEngine.OnTerminate = [this](const TRecordingTermination& AReport) { HandleTerminate(AReport); };
}

std::string TRecordingSession::PrepareOutput(const std::string& AFolder, const std::tm& ANow) {
  if (!FEngine.AVLibLoaded()) {
    if (FEngine.LoadAVLib(FLibraryFolder))
      FEngine.RegisterCaptureDevice();
    else
      Log(FEngine.LastErrMsg());
  }
  return OutputFileName(AFolder, ANow);
}

bool TRecordingSession::StartRecording(const std::string& AOutputFile, const TSessionValues& AValues) {
  const std::string videoRate = AValues.VideoRate;
  FEngine.ClearTasks();
  FPauseFlag.Flag() = 0;
  // Taken over by the task when it is added.
  FEngine.SetLivePreview(LivePreviewIntervalMs);
  FInputOptions = BuildInputOptions(PauseHandle(), AValues.LeftTop, AValues.WH, AValues.SampleRate, AValues.Stereo,
                                    AValues.RestoreToken);
  const int task = FEngine.AddTask(CaptureSource, FInputOptions);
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

  FOutputOptions = BuildOutputOptions(
      ChooseAacEncoder([this](const std::string& AName) { return FEngine.EncoderExists(AName); }), videoRate);
  if (FEngine.SetOutput(task, AOutputFile, FOutputOptions) < 0) {
    const std::string message = FEngine.LastErrMsg();
    FEngine.RemoveTask(task);
    Log("");
    Log("***Cannot do convert, error: " + message);
    Log("");
    if (OnFailure) OnFailure("***Cannot do convert, error: " + message);
    return false;
  }
  Log("");
  Log("***Can do convert.");
  Log("");
  SetButtons(ssRecording);
  FRecording = true;
  if (OnStarted) OnStarted();
  FEngine.Start(1);
  return true;
}

void TRecordingSession::StopRecording() {
  SetButtons(ssStopping);
  FEngine.Stop(true);
}

void TRecordingSession::PauseRecording() {
  SetButtons(ssPaused);
  FEngine.Pause();
  FPauseFlag.Flag() = 1;
}

void TRecordingSession::ResumeRecording() {
  SetButtons(ssResumed);
  FEngine.Resume();
  FPauseFlag.Flag() = 0;
}

void TRecordingSession::HandleProgress(const TRecordingProgress& AProgress) {
  if (OnStatus)
    OnStatus(ProgressLine(AProgress.FrameNumber, AProgress.FPS, AProgress.CurrentSize, AProgress.CurrentDuration));
}

void TRecordingSession::HandleTerminate(const TRecordingTermination& AReport) {
  if (AReport.TaskIndex < 0) {
    SetButtons(ssIdle);
    FRecording = false;
  }
  if (AReport.Exception && OnTaskError) OnTaskError(AReport.ExceptionMsg);
  if (OnEnded) OnEnded(AReport);
}

void TRecordingSession::SetButtons(TSessionStep AStep) {
  FButtons = NextButtonStates(FButtons, AStep);
  if (OnButtons) OnButtons(FButtons);
}

void TRecordingSession::Log(const std::string& ALine) {
  if (OnLog) OnLog(ALine);
}
