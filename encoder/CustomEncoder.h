// The encoder component: an ordered list of conversion tasks, each with one
// or more inputs and outputs given as file names (or memory streams) and
// FFmpeg-style option strings, run several at a time on worker threads or
// one after another on the caller's thread, with the tasks' notices turned
// into the component's own events.
//
// Thread contract:
// - The task-list operations (AddTask, AddInput, SetOutput, RemoveTask,
//   Exchange, ReleaseTask, ClearTasks), Start, Stop, the property setters and
//   destruction come from one thread, the one that drives the component
//   (normally the main thread). Opening parses and probes on that thread
//   and may block in FFmpeg calls for up to ReadTimeout/WriteTimeout.
// - Pause, Resume and Step may come from any thread.
// - Events: OnProgress and OnTerminate (and OnBeforeFindStreamInfo) run on
//   the main thread when TriggerEventInMainThread is on (the default): the
//   reporting thread waits until the main thread has run the handler, so
//   the main thread must pump CheckSynchronize (an application from its
//   event loop; Stop(true) and the destructor do it while they wait).
//   Otherwise they run on the reporting thread (a task's worker, or a short
//   delivery thread for termination reports). Set the handlers while idle.
// - One lock per event kind serialises the deliveries of that kind; it is
//   held while the handler runs, so a handler must not wait for another
//   task's event of the same kind.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "encoder/EncoderTypes.h"
#include "encoder/FFDecoder.h"
#include "encoder/FFmpegList.h"
#include "foundation/FFBaseComponent.h"
#include "foundation/MemoryStreamRegistry.h"
#include "foundation/ThreadPriority.h"

struct AVFormatContext;

class TCustomEncoder : public TFFBaseComponent {
public:
  explicit TCustomEncoder(std::string AName = std::string());
  // Raises no event from here on, stops and frees every task, waits for the
  // termination deliveries still under way (serving the main thread's calls
  // while it waits) and clears the event handlers.
  ~TCustomEncoder() override;
  TCustomEncoder(const TCustomEncoder&) = delete;
  TCustomEncoder& operator=(const TCustomEncoder&) = delete;
  std::string ClassName() const override { return "TCustomEncoder"; }

  // --- Libraries ---
  // Loads the encoder's library set from APath (else the system's search
  // order); false with LastErrMsg. The optional libMFX only warns.
  bool LoadAVLib(const std::string& APath);
  bool AVLibLoaded() const;
  void UnloadAVLib();

  // --- Task list (CustomEncoderTasks.cpp) ---
  // Each returns the index of the new task (input, output), or a negative
  // number with LastErrMsg set. Refused while working ("Cannot %s while
  // working."); AddTask also before the libraries are loaded ("FFmpeg
  // libraries not loaded."). A record whose FileName is empty gets the
  // file-name argument.
  int AddTask(const std::string& AFileName, TInputOptions* AOptions = nullptr);
  int AddTask(const std::string& AFileName, const std::string& AOptions, const std::string& APresets = std::string());
  int AddTask(const TMemoryStreamRegistration& AStream, const std::string& APrivateData, TInputOptions* AOptions);
  int AddTask(const TMemoryStreamRegistration& AStream, const std::string& APrivateData, const std::string& AOptions,
              const std::string& APresets = std::string());
  int AddInput(int ATaskIndex, const std::string& AFileName, TInputOptions* AOptions = nullptr);
  int AddInput(int ATaskIndex, const std::string& AFileName, const std::string& AOptions,
               const std::string& APresets = std::string());
  int AddInput(int ATaskIndex, const TMemoryStreamRegistration& AStream, const std::string& APrivateData,
               TInputOptions* AOptions);
  int AddInput(int ATaskIndex, const TMemoryStreamRegistration& AStream, const std::string& APrivateData,
               const std::string& AOptions, const std::string& APresets = std::string());
  int SetOutput(int ATaskIndex, const std::string& AFileName, TOutputOptions* AOptions = nullptr);
  // The hook switches in AOptions ("-VideoInputHook", any letter case) also
  // request the hooks.
  int SetOutput(int ATaskIndex, const std::string& AFileName, const std::string& AOptions,
                const std::string& APresets = std::string());
  int SetOutput(int ATaskIndex, const TMemoryStreamRegistration& AStream, const std::string& APrivateData,
                TOutputOptions* AOptions);
  int SetOutput(int ATaskIndex, const TMemoryStreamRegistration& AStream, const std::string& APrivateData,
                const std::string& AOptions, const std::string& APresets = std::string());

  // Opens the task's decoders and encoders before its start; false for an
  // empty slot or with LastErrMsg on failure.
  bool InitTask(int ATaskIndex);
  bool SendFilterCommand(int ATaskIndex, const std::string& ATarget, const std::string& ACmd, const std::string& AArg,
                         int AFlags);
  bool QueueFilterCommand(int ATaskIndex, const std::string& ATarget, const std::string& ACmd, const std::string& AArg,
                          int AFlags, double APts);
  // Frees every task; refused during a run ("Cannot ClearTasks while
  // working."); the only way from an ended run back to idle. Not from
  // inside a handler of a run on the calling thread (thread count 0): the
  // task raising the event would be freed under its own feet.
  void ClearTasks();
  void Exchange(int ATaskIndex1, int ATaskIndex2);
  // Frees the task and deletes its slot (later tasks move down).
  void RemoveTask(int ATaskIndex);
  // Frees the task and leaves its slot empty (the application's way to
  // release one task). Refused while working.
  void ReleaseTask(int ATaskIndex);
  int GetTaskIndex(const TObjectBase* AFFmpeg) const { return FFFmpegList.IndexOf(AFFmpeg); }

  // --- Run control (CustomEncoderRun.cpp) ---
  // Starts the tasks: with AThreadCount > 0 at most that many at a time on
  // worker threads (returns at once); else one after another on this
  // thread (returns after the final report). Refused while working.
  void Start(int AThreadCount);
  void Pause();
  void Resume();
  void Step();
  // No further task starts; every task is stopped (and waited for, one
  // after another, with AWaitForStop). Tasks not started report their end.
  // From an event handler running on the main thread (a worker waits for
  // it) the stop does not wait, whatever AWaitForStop says: the tasks end
  // after the handler has returned.
  void Stop(bool AWaitForStop);

  // --- Indexed properties ---
  // Files and decoders describe a task's inputs until its run ends (the run
  // releases its files; the decoders are detached then).
  TFFDecoder* Decoders(int ATaskIndex, int AFileIndex) const;
  TFFmpeg* FFmpegs(int ATaskIndex) const { return FFFmpegList.Get(ATaskIndex).get(); }
  int InputCount(int ATaskIndex) const;
  int OutputCount(int ATaskIndex) const;
  AVFormatContext* InputFiles(int ATaskIndex, int AFileIndex) const;
  AVFormatContext* OutputFiles(int ATaskIndex, int AFileIndex) const;
  TInputOptions InputOptions(int ATaskIndex, int AFileIndex) const;
  TOutputOptions OutputOptions(int ATaskIndex, int AFileIndex) const;
  int TasksCount() const { return FFFmpegList.Count(); }

  // --- Properties ---
  const std::string& LastErrMsg() const { return FLastErrMsg; }
  TFFDecoder* Decoder() const { return FDecoder.get(); }
  bool Terminated() const { return FTerminated; }
  bool Working() const { return FWorking; }
  bool Paused() const { return FPaused; }
  bool Stepped() const { return FStepped; }
  void* UserData() const { return FData; }
  void SetUserData(void* AValue) { FData = AValue; }
  bool AutoReleaseTask() const { return FAutoReleaseTask; }
  void SetAutoReleaseTask(bool AValue) { FAutoReleaseTask = AValue; }
  bool HaltOnInvalidOption() const { return FHaltOnInvalidOption; }
  void SetHaltOnInvalidOption(bool AValue) { FHaltOnInvalidOption = AValue; }
  bool FrameRateEmulation() const;
  void SetFrameRateEmulation(bool AValue);
  bool PreviewAudio() const { return FPreviewAudio; }
  void SetPreviewAudio(bool AValue);
  bool PreviewVideo() const { return FPreviewVideo; }
  void SetPreviewVideo(bool AValue);
  bool PreviewBitmap() const { return FPreviewBitmap; }
  void SetPreviewBitmap(bool AValue);
  // Milliseconds, never below 10.
  int32_t PreviewInterval() const { return FPreviewInterval; }
  void SetPreviewInterval(int32_t AValue);
  int32_t ProgressInterval() const { return FProgressInterval; }
  void SetProgressInterval(int32_t AValue);
  TThreadPriority ThreadPriority() const { return FThreadPriority; }
  void SetThreadPriority(TThreadPriority AValue) { FThreadPriority = AValue; }
  bool TriggerEventInMainThread() const { return FTriggerEventInMainThread; }
  void SetTriggerEventInMainThread(bool AValue) { FTriggerEventInMainThread = AValue; }
  void SetReadTimeout(int32_t AValue) override;
  void SetWriteTimeout(int32_t AValue) override;

  // --- Events ---
  TStartEvent OnStart;
  TEncProgressEvent OnProgress;
  TTerminateEvent OnTerminate;
  TEncPreviewBitmapEvent OnPreviewBitmap;
  TBeforeFindStreamInfoEvent OnBeforeFindStreamInfo;
  TEncVideoHookEvent OnVideoInputHook;
  TEncVideoHookEvent OnVideoOutputHook;
  TEncFrameHookEvent OnFrameInputHook;
  TEncFrameHookEvent OnFrameOutputHook;
  TEncAudioHookEvent OnAudioInputHook;
  TEncAudioHookEvent OnAudioOutputHook;

protected:
  // Bound to every task's events; a derived component may change how a
  // task's notice becomes an event. Called on the task's worker (or the
  // thread that ran the task).
  // The hooks are raised on the worker itself, never moved to the main
  // thread; the preview goes to the main thread with
  // TriggerEventInMainThread.
  virtual void DoInputVideoHook(TObjectBase* ASender, TBitmap* ABitmap, int AFrameNumber, int64_t APTS, bool& AUpdate,
                                bool& AStopHook);
  virtual void DoOutputVideoHook(TObjectBase* ASender, TBitmap* ABitmap, int AFrameNumber, int64_t APTS, bool& AUpdate,
                                 bool& AStopHook);
  virtual void DoInputFrameHook(TObjectBase* ASender, AVFrame* APicture, AVPixelFormat APixFmt, int AFrameNumber,
                                int AWidth, int AHeight, int64_t APTS);
  virtual void DoOutputFrameHook(TObjectBase* ASender, AVFrame* APicture, AVPixelFormat APixFmt, int AFrameNumber,
                                 int AWidth, int AHeight, int64_t APTS);
  virtual void DoPreviewBitmap(TObjectBase* ASender, const TBitmap& ABitmap, int AFrameNumber, int64_t APTS);
  virtual void DoProgress(TObjectBase* ASender, int AFileIndex, int AFrameNumber, int AFPS, float AQuality,
                          float ABitRate, int64_t ACurrentSize, int64_t ACurrentDuration, int64_t ATotalDuration);
  virtual void DoTaskTerminate(TObjectBase* ASender);
  void DoInputAudioHook(TObjectBase* ASender, int64_t APTS, AVFrame* AFrame, int ASize, int ASampleRate, int AChannels,
                        AVSampleFormat ASampleFormat);
  void DoOutputAudioHook(TObjectBase* ASender, int64_t APTS, AVFrame* AFrame, int ASize, int ASampleRate, int AChannels,
                         AVSampleFormat ASampleFormat);
  void DoBeforeFindStreamInfo(TObjectBase* ASender, AVFormatContext* AFormatContext);

private:
  // CustomEncoderTasks.cpp
  void CheckWorking(const char* AOperation) const;
  // The task at ATaskIndex; null with LastErrMsg "The task #%d had been
  // released." for an empty slot.
  TFFmpegPtr TaskForFiles(int ATaskIndex);
  void CopySettings(TFFmpeg& ATask) const;
  int OpenInput(TFFmpeg& ATask, const std::string& AFileName, TInputOptions* AOptions);
  // Binds the hooks an output's options ask for to the Do* handlers.
  void BindHooks(TFFmpeg& ATask, const TOutputOptions& AOptions);
  // Shared by both video hooks (both frame hooks, both audio hooks).
  void RaiseVideoHook(const TEncVideoHookEvent& AEvent, TObjectBase* ASender, TBitmap* ABitmap, int AFrameNumber,
                      int64_t APTS, bool& AUpdate, bool& AStopHook);
  void RaiseFrameHook(const TEncFrameHookEvent& AEvent, TObjectBase* ASender, AVFrame* APicture, AVPixelFormat APixFmt,
                      int AFrameNumber, int AWidth, int AHeight, int64_t APTS);
  void RaiseAudioHook(const TEncAudioHookEvent& AEvent, TObjectBase* ASender, int64_t APTS, AVFrame* AFrame, int ASize,
                      int ASampleRate, int AChannels, AVSampleFormat ASampleFormat);
  // Runs the run's start and the end of it in non-thread mode.
  void StartNextTask();
  void DoAllTerminated();
  // Termination deliveries (CustomEncoderEvents.cpp).
  // ATask: the reporting task, released after its report with
  // AutoReleaseTask when its slot still holds it; null for the final report.
  void StartDelivery(const TTerminateInfo& AInfo, const TObjectBase* ATask, bool AWaitForTaskReports);
  void Deliver(const TTerminateInfo& AInfo, const TObjectBase* ATask, bool AWaitForTaskReports,
               const TTerminateEvent& AHandler, uint64_t AGeneration);
  void JoinFinishedDeliveries();
  void WaitForDeliveries();

  std::string FLastErrMsg;
  void* FData = nullptr;
  std::atomic<bool> FAutoReleaseTask{false};
  bool FHaltOnInvalidOption = true;
  bool FPreviewAudio = false;
  bool FPreviewVideo = false;
  bool FPreviewBitmap = false;
  bool FFrameRateEmulation = false;
  int32_t FPreviewInterval = 100;   // milliseconds
  int32_t FProgressInterval = 500;  // milliseconds
  TThreadPriority FThreadPriority = tpNormal;
  std::atomic<bool> FTriggerEventInMainThread{true};

  // Event records, refilled for every delivery under their kind's lock.
  TObjectBase* FSender = nullptr;
  AVFormatContext* FAVFormatContext = nullptr;
  TProgressInfo FProgressInfo;
  TTerminateInfo FTerminateInfo;
  TPreviewInfo FPreviewInfo;
  THookInfo FVideoHookInfo;
  TFrameHookInfo FFrameHookInfo;

  std::mutex FAudioHookLock;
  std::mutex FPreviewLock;
  std::mutex FProgressLock;
  // Also guards the run's counters and the start of the next task, which a
  // task that ends at once may reach again on the same thread.
  std::recursive_mutex FTerminateLock;
  std::mutex FVideoHookLock;
  std::mutex FFrameHookLock;
  std::mutex FFindStreamLock;

  std::unique_ptr<TFFDecoder> FDecoder;
  TFFmpegList FFFmpegList;

  // The run (guarded by FTerminateLock; flags also read without it).
  int32_t FCompleteTasks = 0;
  int32_t FCurrentTask = -1;
  std::atomic<int32_t> FPendingTasks{0};
  int32_t FRunTasks = 0;  // tasks present when the run started
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FThreadMode{false};
  std::atomic<bool> FWorking{false};
  std::atomic<bool> FPaused{false};
  std::atomic<bool> FStepped{false};

  // Termination deliveries under way. The final report waits until no task
  // report is being delivered, so it always comes last.
  struct TDelivery {
    std::thread Thread;
    std::shared_ptr<std::atomic<bool>> Done;
  };
  std::mutex FDeliveryLock;
  std::condition_variable FDeliveryChanged;
  int FTaskReportsInFlight = 0;
  int FDeliveriesInFlight = 0;
  std::vector<TDelivery> FDeliveries;
  // Counts ClearTasks: a delivery started before one never releases a task
  // that took its slot later.
  std::atomic<uint64_t> FGeneration{0};
  // Set by the destructor: the owner is going, no handler may run.
  std::atomic<bool> FClosing{false};
};
