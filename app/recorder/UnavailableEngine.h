// The engine of a build that has no encoder component: every request fails
// the way the encoder fails when its libraries cannot be loaded, so the
// window and its tests run unchanged until the component is linked in.
#pragma once

#include "app/recorder/RecordingEngine.h"

class TUnavailableEngine : public TRecordingEngine {
public:
  bool AVLibLoaded() override { return false; }
  bool LoadAVLib(const std::string&) override;
  void RegisterCaptureDevice() override {}
  bool EncoderExists(const std::string&) override { return false; }
  void ClearTasks() override {}
  int AddTask(const std::string&, const std::string&) override;
  std::string FileInfoText(int) override { return {}; }
  int SetOutput(int, const std::string&, const std::string&) override { return -1; }
  void RemoveTask(int) override {}
  void Start(int) override {}
  void Stop(bool) override {}
  void Pause() override {}
  void Resume() override {}
  std::string LastErrMsg() const override { return FLastErrMsg; }

private:
  std::string FLastErrMsg;
};
