// Run control of a conversion task: starting the run on its worker, pause,
// resume, single step, stop, termination, frame-rate emulation switches and
// filter commands.
#include "transcode/run/CustomFFmpeg.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <future>
#include <system_error>

#include "foundation/EngineError.h"
#include "foundation/MainThread.h"
#include "foundation/binding/FFLoader.h"
#include "foundation/logger/AVErrorLines.h"
#include "foundation/logger/Logger.h"

namespace {

uint32_t KernelThreadID() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

// Waits for AEvent in 20 ms slices; on the main thread each slice that
// timed out runs the calls other threads queued for it, so that a worker
// waiting for the main thread inside an event cannot deadlock with us.
void WaitServingMainThread(TManualResetEvent& AEvent) {
  while (!AEvent.WaitFor(20))
    if (IsMainThread()) CheckSynchronize(0);
}

}  // namespace

TCustomFFmpeg::TCustomFFmpeg() { FFLoader().CheckLibAV(EncoderLibraries); }

TCustomFFmpeg::~TCustomFFmpeg() {
  try {
    if (OnDestroy) OnDestroy(this);
  } catch (const std::exception& e) {
    CurrentLogger()->Log(this, llError, "OnDestroy: %s", e.what());
  }
  Stop(true);
  if (!FTermEvent.IsSet()) WaitServingMainThread(FTermEvent);
  JoinThreads();
  try {
    ClearTask();
  } catch (const std::exception& e) {
    CurrentLogger()->Log(this, llError, "%s", e.what());
  }
  StopAudioPreview(true);
  ff::av_channel_layout_uninit(&FAudioParam.channel_layout);
  ff::av_channel_layout_uninit(&FDesireAudioParam.channel_layout);
}

int TCustomFFmpeg::InputFileCount() const {
  std::lock_guard<std::mutex> files(FFilesLock);
  return static_cast<int>(Finput_files.size());
}

int TCustomFFmpeg::OutputFileCount() const {
  std::lock_guard<std::mutex> files(FFilesLock);
  return static_cast<int>(Foutput_files.size());
}

AVFormatContext* TCustomFFmpeg::InputContext(int AIndex) const {
  std::lock_guard<std::mutex> files(FFilesLock);
  if (AIndex < 0 || static_cast<size_t>(AIndex) >= Finput_files.size()) return nullptr;
  return Finput_files[AIndex]->ctx.get();
}

AVFormatContext* TCustomFFmpeg::OutputContext(int AIndex) const {
  std::lock_guard<std::mutex> files(FFilesLock);
  if (AIndex < 0 || static_cast<size_t>(AIndex) >= Foutput_files.size()) return nullptr;
  return Foutput_files[AIndex]->ctx.get();
}

void TCustomFFmpeg::JoinThreads() {
  for (std::thread* thread : {&FConvertThread, &FTerminateThread}) {
    if (!thread->joinable()) continue;
    // A task freed from its own worker cannot wait for it.
    if (thread->get_id() == std::this_thread::get_id())
      thread->detach();
    else
      thread->join();
  }
}

void TCustomFFmpeg::StartConvert(bool AUseThread, TThreadPriority APriority) {
  if (FConverting || FTerminated) return;

  if (Foutput_files.empty()) {
    Guarded([this] {
      ClearTask();
      throw FFmpegException("At least one output file must be specified");
    });
    Guarded([this] { DoTerminate(); });
    return;
  }

  FConverting = true;
  FBroken = false;
  FFinished = false;
  FTerminated = false;
  FSuspended = 0;
  FStep = 0;
  FPauseTime = 0;
  FTotalPauseTime = 0;

  if (!AUseThread) {
    FThreadID = KernelThreadID();
    FStopEvent.Reset();
    try {
      RunConvert();
    } catch (...) {
      FStopEvent.Set();
      throw;
    }
    FStopEvent.Set();
    return;
  }

  FStopEvent.Reset();
  JoinThreads();
  std::promise<uint32_t> started;
  std::future<uint32_t> startedId = started.get_future();
  try {
    // The promise moves into the thread, which alone touches it.
    FConvertThread = std::thread([this, APriority, started = std::move(started)]() mutable {
      started.set_value(KernelThreadID());
      if (APriority != tpNormal) ApplyThreadPriority(APriority);
      try {
        RunConvert();
      } catch (...) {
        // RunConvert guards every step itself; nothing may escape a thread.
      }
      FStopEvent.Set();
    });
  } catch (const std::system_error& e) {
    // No worker: the run ends here as a failed one, with its termination.
    FStopEvent.Set();
    RecordFatal(std::string("Cannot start the conversion thread: ") + e.what());
    Guarded([this] { ClearTask(); });
    Guarded([this] { DoTerminate(); });
    return;
  }
  FThreadID = startedId.get();
}

void TCustomFFmpeg::RunConvert() {
  FFinished = false;
  Guarded([this] {
    if (!EnsureTranscodeInit()) throw std::runtime_error(FLastErrMsg);
    TranscodeLoop();
  });
  Guarded([this] { StopAudioPreview(true); });
  Guarded([this] { FEncoderList.CloseAll([this](TOutputStream& AStream) { CloseEncoder(AStream); }); });
  Guarded([this] { FDecoderList.CloseAll([this](TInputStream& AStream) { CloseDecoder(AStream); }); });
  Guarded([this] { ClearTask(); });
  Guarded([this] { DoTerminate(); });
}

void TCustomFFmpeg::DoTerminate() {
  FConverting = false;
  FTerminated = true;
  if (OnTerminate) OnTerminate(this);
}

void TCustomFFmpeg::Guarded(const std::function<void()>& AProc) {
  try {
    AProc();
  } catch (const std::exception& e) {
    RecordFatal(e.what());
  } catch (...) {
    RecordFatal("Unknown exception");
  }
}

void TCustomFFmpeg::RecordFatal(const std::string& AMessage) {
  CurrentLogger()->Log(this, llQuiet, "%s", AMessage.c_str());
  FFatalMessage = AMessage;
  FFatalException = true;
}

void TCustomFFmpeg::Pause() {
  std::lock_guard<std::mutex> guard(FControlLock);
  if (FSuspended != 0 || FStep != 0) return;
  FSuspended = 1;
  FPauseTime = ff::av_gettime_relative();
  FSuspender.Reset();
  PauseWavePlayer();
}

void TCustomFFmpeg::Resume() {
  std::lock_guard<std::mutex> guard(FControlLock);
  if (FSuspended != 1 && FStep != 1) return;
  FSuspended = 0;
  FStep = 0;
  // Only time during which the task stood counts as paused; a Resume in
  // the middle of a step adds nothing.
  if (!FSuspender.IsSet()) FTotalPauseTime += ff::av_gettime_relative() - FPauseTime;
  FSuspender.Set();
  ResumeWavePlayer();
}

void TCustomFFmpeg::Step() {
  std::lock_guard<std::mutex> guard(FControlLock);
  if (FStep < 0) return;
  if ((FSuspended == 1 || FStep == 1) && !FSuspender.IsSet()) FTotalPauseTime += ff::av_gettime_relative() - FPauseTime;
  FSuspended = 0;
  FStep = 1;
  FSuspender.Set();
  ResumeWavePlayer();
}

void TCustomFFmpeg::EndOfStep() {
  std::lock_guard<std::mutex> guard(FControlLock);
  if (FStep != 1 || FBroken) return;
  FPauseTime = ff::av_gettime_relative();
  FSuspender.Reset();
  PauseWavePlayer();
}

void TCustomFFmpeg::Stop(bool AWaitForStop) {
  bool neverStarted;
  {
    std::lock_guard<std::mutex> guard(FControlLock);
    neverStarted = FSuspended == -1 && FStep == -1;
    if (FSuspended == 1) FSuspended = 0;
    if (FStep == 1) FStep = 0;
    FBroken = true;
    FSuspender.Set();
  }
  if (!AWaitForStop || neverStarted) return;
  // The worker itself (a handler of one of its events) cannot wait for its
  // own end; nor can the main thread inside a handler that a worker handed
  // to it: that worker waits for the handler to return.
  if (FThreadID == KernelThreadID() && !FStopEvent.IsSet()) return;
  if (InMainThreadCall()) return;
  WaitServingMainThread(FStopEvent);
}

void TCustomFFmpeg::StopOrTerminate(bool AWaitForStop) {
  if (FConverting) {
    Stop(AWaitForStop);
    return;
  }
  if (FTerminated || !FTermEvent.IsSet()) return;
  FTermEvent.Reset();
  if (FTerminateThread.joinable()) FTerminateThread.join();
  try {
    FTerminateThread = std::thread([this] {
      Guarded([this] { DoTerminate(); });
      FTermEvent.Set();
    });
  } catch (const std::system_error&) {
    Guarded([this] { DoTerminate(); });
    FTermEvent.Set();
    return;
  }
  // The handler may be waiting for the main thread, so a waiting main
  // thread keeps serving it; inside a handler a worker waits for, it does
  // not wait at all.
  if (AWaitForStop && !InMainThreadCall()) WaitServingMainThread(FTermEvent);
}

int64_t TCustomFFmpeg::PauseAwareNow(const TInputStream& AStream) const {
  return ff::av_gettime_relative() - AStream.start - FTotalPauseTime;
}

void TCustomFFmpeg::SetRateEmu(bool AValue) {
  if (FConverting) {
    // The positions this switch is computed from belong to the worker.
    FRateEmuRequest = AValue ? 1 : 0;
    return;
  }
  ApplyRateEmu(AValue ? 1 : 0);
}

void TCustomFFmpeg::ApplyRateEmuRequest() {
  const int request = FRateEmuRequest.exchange(-1);
  if (request >= 0) ApplyRateEmu(request);
}

void TCustomFFmpeg::ApplyRateEmu(int AValue) {
  if (AValue == Frate_emu) return;
  auto positionOf = [this](const TInputFile& AFile, const TInputStream*& AFound) -> int64_t {
    for (int i = 0; i < AFile.nb_streams; ++i) {
      const TInputStream& ist = *Finput_streams[AFile.ist_index + i];
      if (ist.saw_first_ts && ist.dts != AV_NOPTS_VALUE) {
        AFound = &ist;
        return ff::av_rescale(ist.dts, 1000000, AV_TIME_BASE);
      }
    }
    AFound = nullptr;
    return AV_NOPTS_VALUE;
  };
  if (AValue) {
    // The emulated clock continues from the media position reached: the
    // paused time is chosen so that the clock reads that position now.
    for (auto& file : Finput_files) {
      const TInputStream* ist = nullptr;
      const int64_t position = positionOf(*file, ist);
      if (!ist) continue;
      FTotalPauseTime = ff::av_gettime_relative() - ist->start - position;
      break;
    }
  } else {
    for (auto& file : Finput_files) {
      const TInputStream* ist = nullptr;
      const int64_t position = positionOf(*file, ist);
      if (ist) file->last_pts = position;
    }
  }
  Frate_emu = AValue;
  for (auto& file : Finput_files) file->rate_emu = AValue;
}

bool TCustomFFmpeg::EnsureTranscodeInit() {
  // Whichever thread comes first initialises; another one waits here and
  // takes its outcome. A failed attempt is not repeated: it has cleaned up
  // what the run would need.
  std::lock_guard<std::mutex> once(FInitLock);
  if (FTranscodeInitialized) return true;
  if (FTranscodeInitFailed) return false;
  if (FOutputDuration < 0) FOutputDuration = FInputDuration;
  FLastErrMsg.clear();
  FTranscodeInitFailed = true;
  // What an encoder, filter or muxer logged as its reason goes into the
  // message: a caller without the log would get only "check the log".
  TAVErrorLines causes;
  try {
    const int ret = TranscodeInit();
    if (ret < 0) {
      if (FLastErrMsg.empty())
        FLastErrMsg = ErrorText("transcode_init() error", ret) +
                      ". Please check error log message(reported by RIZurora) to find out more detail information.";
      FLastErrMsg = causes.AfterMessage(FLastErrMsg);
      TranscodeCleanup();
      return false;
    }
  } catch (const std::exception& e) {
    FLastErrMsg = causes.AfterMessage(e.what());
    try {
      TranscodeCleanup();
    } catch (const std::exception& inner) {
      CurrentLogger()->Log(this, llError, "%s", inner.what());
    }
    return false;
  }
  FTranscodeInitFailed = false;
  FTranscodeInitialized = true;
  return true;
}

bool TCustomFFmpeg::SendFilterCommand(const std::string& ATarget, const std::string& ACommand, const std::string& AArg,
                                      int AFlags) {
  CurrentLogger()->Log(this, llVerbose, "Sending filter command target:%s cmd:%s arg:%s flags:%d", ATarget.c_str(),
                       ACommand.c_str(), AArg.c_str(), AFlags);
  std::lock_guard<std::recursive_mutex> graphs(FGraphLock);
  bool result = true;
  for (auto& fg : Ffiltergraphs) {
    if (!fg->graph) continue;
    char response[4096] = "";
    const int ret = ff::avfilter_graph_send_command(fg->graph.get(), ATarget.c_str(), ACommand.c_str(), AArg.c_str(),
                                                    response, sizeof response, AFlags);
    if (ret < 0 || response[0])
      CurrentLogger()->Log(this, llInfo, "Command reply for stream %d: ret:%d response:%s", fg->index, ret, response);
    if (ret < 0) {
      FLastErrMsg = ErrorText("avfilter_graph_send_command() failed for stream " + std::to_string(fg->index), ret);
      CurrentLogger()->Log(this, llError, "%s", FLastErrMsg.Get().c_str());
      result = false;
    }
  }
  return result;
}

bool TCustomFFmpeg::QueueFilterCommand(const std::string& ATarget, const std::string& ACommand, const std::string& AArg,
                                       double ATime, int AFlags) {
  CurrentLogger()->Log(this, llVerbose, "Queueing filter command target:%s cmd:%s arg:%s time:%f flags:%d",
                       ATarget.c_str(), ACommand.c_str(), AArg.c_str(), ATime, AFlags);
  std::lock_guard<std::recursive_mutex> graphs(FGraphLock);
  bool result = true;
  for (auto& fg : Ffiltergraphs) {
    if (!fg->graph) continue;
    const int ret = ff::avfilter_graph_queue_command(fg->graph.get(), ATarget.c_str(), ACommand.c_str(), AArg.c_str(),
                                                     AFlags, ATime);
    if (ret < 0) {
      FLastErrMsg = ErrorText("Queing command failed with error for stream #" + std::to_string(fg->index), ret);
      CurrentLogger()->Log(this, llError, "%s", FLastErrMsg.Get().c_str());
      result = false;
    }
  }
  return result;
}
