// The recording engine of the recorder: the encoder component TFFEncoder
// with the capture device "gdicapture".
//
// Thread contract: main thread only; the encoder delivers its events there
// (TriggerEventInMainThread stays on), so the application pumps
// CheckSynchronize from its event loop.
#pragma once

#include <functional>
#include <memory>

#include "app/recorder/RecordingEngine.h"

class TFFEncoder;

class TEncoderEngine : public TRecordingEngine {
public:
  // AServeEvents: run over and over while Stop waits, for a few
  // milliseconds each time: the window's event loop, so that it repaints
  // and answers while the file is finished. Empty: the encoder's own wait,
  // which serves only the calls queued for the main thread.
  explicit TEncoderEngine(std::function<void()> AServeEvents = {});
  // The encoder stops and waits for its task, so the file is finished.
  ~TEncoderEngine() override;

  bool AVLibLoaded() override;
  bool LoadAVLib(const std::string& APath) override;
  void RegisterCaptureDevice() override;
  bool EncoderExists(const std::string& AName) override;
  void ClearTasks() override;
  int AddTask(const std::string& AFileName, const std::string& AOptions) override;
  std::string FileInfoText(int ATaskIndex) override;
  int SetOutput(int ATaskIndex, const std::string& AFileName, const std::string& AOptions) override;
  void RemoveTask(int ATaskIndex) override;
  void Start(int AThreadCount) override;
  uint64_t Runs() const override { return FRuns; }
  void Stop(bool AWaitForStop) override;
  void Pause() override;
  void Resume() override;
  std::string LastErrMsg() const override;
  void SetLivePreview(int32_t AIntervalMs) override;

private:
  std::unique_ptr<TFFEncoder> FFFEncoder;
  std::function<void()> FServeEvents;
  uint64_t FRuns = 0;
};
