// What a recording session needs of the encoder component: the operations
// and events of TFFEncoder it uses, behind an interface of its own, so the
// session is written once against them and tested with a stand-in.
//
// Thread contract: every operation on the main thread. OnProgress,
// OnTerminate and OnPreview are delivered on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/Bitmap.h"

struct TRecordingProgress {
  int FrameNumber = 0;
  int FPS = 0;
  int64_t CurrentSize = 0;      // bytes
  int64_t CurrentDuration = 0;  // microseconds
  // Frames the recording lacks so far: a picture the capture missed is
  // repeated in its place, one that came too late dropped.
  int64_t DroppedFrames = 0;
  // Microseconds the sound, played without a break, runs behind (+) or
  // ahead of (-) the picture.
  int64_t AVOffset = 0;
};

struct TRecordingTermination {
  int TaskIndex = -1;  // negative: the final report after every task
  bool Finished = false;
  bool Exception = false;
  std::string ExceptionMsg;
  // The run the report belongs to, numbered by Start from 1: a report of
  // an earlier run may still arrive after the next run was started.
  uint64_t Run = 0;
};

class TRecordingEngine {
public:
  virtual ~TRecordingEngine() = default;

  virtual bool AVLibLoaded() = 0;
  // False with LastErrMsg when the libraries in APath (or the system's)
  // cannot be loaded.
  virtual bool LoadAVLib(const std::string& APath) = 0;
  // register_gdicapture, after the libraries were loaded.
  virtual void RegisterCaptureDevice() = 0;
  // Whether FFmpeg has an encoder of this name.
  virtual bool EncoderExists(const std::string& AName) = 0;

  // These raise TEngineError where the encoder does ("Cannot ClearTasks
  // while working.", "FFmpeg libraries not loaded.").
  virtual void ClearTasks() = 0;
  // The new task's index, or negative with LastErrMsg.
  virtual int AddTask(const std::string& AFileName, const std::string& AOptions) = 0;
  // The file-information text of the task's first input.
  virtual std::string FileInfoText(int ATaskIndex) = 0;
  // The output's index, or negative with LastErrMsg.
  virtual int SetOutput(int ATaskIndex, const std::string& AFileName, const std::string& AOptions) = 0;
  virtual void RemoveTask(int ATaskIndex) = 0;
  // Begins run number Runs() + 1.
  virtual void Start(int AThreadCount) = 0;
  // How many runs Start has begun.
  virtual uint64_t Runs() const = 0;
  // With AWaitForStop: returns when the run has ended, delivering events
  // meanwhile.
  virtual void Stop(bool AWaitForStop) = 0;
  virtual void Pause() = 0;
  virtual void Resume() = 0;
  virtual std::string LastErrMsg() const = 0;
  // Preview pictures of the next tasks at most every AIntervalMs
  // milliseconds through OnPreview (0: none). Before AddTask.
  virtual void SetLivePreview(int32_t AIntervalMs) = 0;

  std::function<void(const TRecordingProgress&)> OnProgress;
  std::function<void(const TRecordingTermination&)> OnTerminate;
  // A picture of what is being recorded; ABitmap is valid only during the
  // call. APTS in microseconds.
  std::function<void(const TBitmap& ABitmap, int32_t AFrameNumber, int64_t APTS)> OnPreview;
};
