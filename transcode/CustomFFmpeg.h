// One conversion task at run time: after its files were opened, StartConvert
// runs the conversion (read, decode, filter, encode, mux) on a worker thread
// of its own or on the caller's, until the inputs end or a stop is
// requested; then it drains decoders, filters and encoders, writes the
// trailers, releases everything and reports termination once.
//
// Thread contract:
// - StartConvert, Stop, StopOrTerminate and destruction come from the
//   owner's thread (normally the main thread); Pause, Resume, Step and
//   SetRateEmu from any thread. They reach the worker only through atomic
//   fields and the manual-reset events, never through the run's records.
// - Everything else (the run, its records, OnProgress, OnTerminate) belongs
//   to the thread that executes the run.
// - The run's records are those the opening filled; the worker owns them
//   from StartConvert until termination, when they are released.
// - A derived class stops a run in its own destructor (Stop(true)) before
//   its members go: the worker calls virtual operations of the task.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/ThreadPriority.h"
#include "transcode/CodecList.h"
#include "transcode/CustomFFmpegFiles.h"
#include "transcode/ManualResetEvent.h"

using TNotifyEvent = std::function<void(TObjectBase* ASender)>;
// Progress of a run: output file index (always -1), frame number and
// frames per second of the first video output (-1 without one), quality,
// average bit rate in kbit/s (-1 unknown), bytes written to output file 0,
// output time reached and expected total duration, both microseconds.
using TFFProgressEvent =
    std::function<void(TObjectBase* ASender, int AFileIndex, int AFrameNumber, int AFPS, float AQuality, float ABitRate,
                       int64_t ACurrentSize, int64_t ACurrentDuration, int64_t ATotalDuration)>;

class TCustomFFmpeg : public TCustomFFmpegFiles {
public:
  // Requires the encoder libraries to be loaded (TEngineError otherwise).
  TCustomFFmpeg();
  // Fires OnDestroy, stops a run and waits for it, releases the task. From
  // the owner's thread, never from inside one of the task's own events.
  ~TCustomFFmpeg() override;
  std::string ClassName() const override { return "TCustomFFmpeg"; }

  // Starts the run: on a new worker thread with AUseThread (returns at
  // once), else on the calling thread (returns after termination). Does
  // nothing when converting or terminated. A task without output file
  // terminates at once with "At least one output file must be specified".
  void StartConvert(bool AUseThread, TThreadPriority APriority = tpNormal);
  // Requests the end of the run; with AWaitForStop blocks until it has
  // ended, serving queued main-thread calls meanwhile when called on the
  // main thread (the worker may be waiting for one inside an event).
  void Stop(bool AWaitForStop);
  // Stop when converting; else, when not yet terminated, delivers the
  // termination from a separate thread (and waits for it with AWaitForStop).
  void StopOrTerminate(bool AWaitForStop);
  // A running task stands at the top of its next loop round; time spent
  // paused does not count for frame-rate emulation.
  void Pause();
  void Resume();
  // Lets a started task run until its next filtered video frame has passed
  // the encoder, then it stands again.
  void Step();
  // Frame-rate emulation of every input, also during a run (the change is
  // then taken over by the worker at the top of its next round).
  void SetRateEmu(bool AValue);

  // Opens decoders and encoders once; false with LastErrMsg on failure.
  // Owner's thread before the run, or the worker.
  bool EnsureTranscodeInit();

  // Filter commands to every configured graph of the task; false when any
  // call failed. Any thread: during a run the call waits for the end of the
  // worker's current loop round (the graphs are the worker's).
  bool SendFilterCommand(const std::string& ATarget, const std::string& ACommand, const std::string& AArg, int AFlags);
  bool QueueFilterCommand(const std::string& ATarget, const std::string& ACommand, const std::string& AArg,
                          double ATime, int AFlags);

  bool Converting() const { return FConverting; }
  bool Terminated() const { return FTerminated; }
  bool Finished() const { return FFinished; }
  bool FatalException() const { return FFatalException; }
  // Valid once terminated.
  const std::string& FatalMessage() const { return FFatalMessage; }
  const std::string& LastErrMsg() const { return FLastErrMsg; }
  // Kernel id of the thread that executes the run (0 before a start).
  uint32_t ThreadID() const { return FThreadID; }
  // Minimum distance between two progress events, microseconds.
  int64_t ReportInterval() const { return FReportInterval; }
  void SetReportInterval(int64_t AValue) { FReportInterval = AValue; }

  TFFProgressEvent OnProgress;
  TNotifyEvent OnTerminate;
  TNotifyEvent OnDestroy;

protected:
  // --- Run control (CustomFFmpeg.cpp) ---
  void RunConvert();
  void DoTerminate();
  // Runs AProc; an exception is logged at llQuiet and recorded as the run's
  // fatal exception.
  void Guarded(const std::function<void()>& AProc);
  void RecordFatal(const std::string& AMessage);
  // The worker's end of a single step: the task stands again.
  void EndOfStep();
  // The clock of frame-rate emulation: now minus the time spent paused.
  int64_t PauseAwareNow(const TInputStream& AStream) const;
  // A SetRateEmu request made during the run, taken over on the worker.
  void ApplyRateEmuRequest();
  void ApplyRateEmu(int AValue);

  // --- Initialisation and loop (TranscodeInit.cpp, TranscodeLoop.cpp) ---
  int TranscodeInit();
  void LogStreamMapping();
  void TranscodeLoop();
  int TranscodeStep();
  int TranscodeFromFilter(TFilterGraph& AGraph, TInputStream*& ABest);
  TOutputStream* ChooseOutput();
  bool NeedOutput();
  bool GotEagain() const;
  void ResetEagain();
  void TranscodeCleanup();
  void ClearTask();
  void ReleaseTaskData();
  void CloseEncoder(TOutputStream& AStream);
  void CloseDecoder(TInputStream& AStream);

  // --- Input reading (InputReading.cpp) ---
  int ProcessInput(int AFileIndex);
  int GetInputPacket(TInputFile& AFile, AVPacket* APacket);
  int SeekToStart(TInputFile& AFile);
  // Timestamp preparation of a packet just read: wrap correction, offsets,
  // scale, discontinuities; records the file's last timestamp.
  void PrepareTimestamps(TInputFile& AFile, TInputStream& AStream, AVPacket* APacket);
  void ReportNewStream(int AFileIndex, const AVPacket* APacket);

  // --- Decoding (Decoding.cpp) ---
  int OpenDecoder(TInputStream& AStream, std::string& AError);
  int ProcessInputPacket(TInputStream& AStream, const AVPacket* APacket, bool ANoEof);
  int DecodeAudio(TInputStream& AStream, AVPacket* APacket, bool& AGotOutput, bool& ADecodeFailed);
  int DecodeVideo(TInputStream& AStream, AVPacket* APacket, bool& AGotOutput, int64_t& ADurationPts, bool AEof,
                  bool& ADecodeFailed);
  int TranscodeSubtitles(TInputStream& AStream, AVPacket* APacket, bool& AGotOutput, bool& ADecodeFailed);
  void CheckDecodeResult(TInputStream* AStream, bool AGotOutput, int AResult);
  bool CheckOutputConstraints(const TInputStream& AInput, const TOutputStream& AOutput) const;
  int InputStreamIndex(const TInputStream& AStream) const;

  // --- Feeding the filter graphs (FilterFeeding.cpp) ---
  int SendFrameToFilters(TInputStream& AStream, AVFrame* AFrame);
  int InputFilterSendFrame(TInputFilter& AFilter, AVFrame* AFrame);
  int InputFilterSendEof(TInputFilter& AFilter, int64_t APts);
  int SendFilterEof(TInputStream& AStream);
  static void InputFilterParametersFromCodecpar(TInputFilter& AFilter, const AVCodecParameters* APar);
  // Subtitles drawn onto video (sub2video).
  void Sub2VideoUpdate(TInputStream& AStream, AVSubtitle* ASub);
  void DrawQueuedSubtitle(TInputStream& AStream, AVSubtitle* ASubtitle) override {
    Sub2VideoUpdate(AStream, ASubtitle);
  }
  void Sub2VideoHeartbeat(TInputStream& AStream, int64_t APts);
  void Sub2VideoFlush(TInputStream& AStream);
  void Sub2VideoPushRef(TInputStream& AStream, int64_t APts);
  int Sub2VideoGetBlankFrame(TInputStream& AStream);

  // --- Output streams and header (OutputInit.cpp) ---
  int InitOutputStream(TOutputStream& AStream, std::string& AError);
  int InitOutputStreamEncode(TOutputStream& AStream, std::string& AError);
  void InitEncoderTimeBase(TOutputStream& AStream, AVRational ADefault);
  void SetEncoderId(TOutputFile& AFile, TOutputStream& AStream);
  int InitOutputStreamStreamcopy(TOutputStream& AStream, std::string& AError);
  int InitOutputBsfs(TOutputStream& AStream);
  void ParseForcedKeyFrames(TOutputStream& AStream);
  int ApplyDisposition(TOutputStream& AStream);
  int WriteHeaderIfReady(int AFileIndex);
  void PrintSdp();
  // Raises with AText when a fatal condition of an output stream is met
  // while it initialises.
  [[noreturn]] void FailInitOutputStream(TOutputStream& AStream, const std::string& AError);
  TInputStream* InputStreamOf(const TOutputStream& AStream) const;

  // --- Muxing (Muxing.cpp) ---
  void WritePacket(TOutputFile& AFile, AVPacket* APacket, TOutputStream& AStream, bool AUnqueue);
  void OutputPacket(TOutputFile& AFile, AVPacket* APacket, TOutputStream& AStream, bool AEof);
  void CloseOutputStream(TOutputStream& AStream);
  void FinishOutputStream(TOutputStream& AStream);
  void CloseAllOutputStreams(TOutputStream& AStream, int AThisStream, int AOthers);
  bool CheckRecordingTime(TOutputStream& AStream);
  // The stream's first timestamp, 0 while it has none.
  static int64_t FirstPtsOf(const TOutputStream& AStream);

  // --- Encoding (Encoding.cpp, VideoEncoding.cpp) ---
  int ReapFilters(bool AFlush);
  void EncodeVideoFrame(TOutputFile& AFile, TOutputStream& AStream, AVFrame* AFrame, double ASyncIpts);
  bool ForcedKeyFrame(TOutputStream& AStream, AVFrame* APicture);
  void EncodeAudioFrame(TOutputFile& AFile, TOutputStream& AStream, AVFrame* AFrame);
  void EncodeSubtitle(TOutputFile& AFile, TOutputStream& AStream, AVSubtitle* ASub);
  void CopyPacket(TInputStream& AInput, TOutputStream& AOutput, const AVPacket* APacket);
  void FlushEncoders();
  void DoVideoStats(TOutputStream& AStream, int AFrameSize);
  int VideoSyncMethodFor(const TOutputFile& AFile, const TInputStream* AInput) const;

  // --- Reports (Reports.cpp) ---
  void PrintReport(bool ALast, int64_t ATimerStart, int64_t ACurTime);
  void PrintFinalStats(int64_t ATotalSize);

  // Run state. The flags and clock fields are read by other threads.
  std::atomic<bool> FConverting{false};
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  std::atomic<int32_t> FSuspended{-1};      // -1 never started, 0 running, 1 paused
  std::atomic<int32_t> FStep{-1};           // -1 never started, 0 off, 1 single-step mode
  TManualResetEvent FSuspender{true};       // reset = paused
  TManualResetEvent FStopEvent{true};       // reset while a run executes
  TManualResetEvent FTermEvent{true};       // reset while a terminate-only delivery executes
  std::atomic<int64_t> FPauseTime{0};       // clock value when the current pause began
  std::atomic<int64_t> FTotalPauseTime{0};  // all pauses of this run, microseconds
  std::atomic<uint32_t> FThreadID{0};
  std::atomic<bool> FFatalException{false};
  std::string FFatalMessage;
  std::atomic<int64_t> FReportInterval{500000};  // microseconds

  bool FTranscodeInitialized = false;
  bool FTranscodeCleanuped = false;
  TCodecList<TOutputStream> FEncoderList;
  TCodecList<TInputStream> FDecoderList;

  // Frame-rate emulation asked for by SetRateEmu during a run (-1: none).
  std::atomic<int> FRateEmuRequest{-1};
  // Held by the worker while it works on the filter graphs (one loop round,
  // the drain at the end, the release), so that filter commands from other
  // threads reach a graph between rounds. Recursive: a hook on the worker
  // may send a command itself.
  std::recursive_mutex FGraphLock;

  // Encoding and report state of the run.
  int Fdup_warning = 1000;
  bool FShowDupOrDrop = false;
  uint64_t Fnb_frames_dup = 0;
  uint64_t Fnb_frames_drop = 0;
  int64_t Flast_time = -1;
  std::array<int32_t, 52> Fqp_histogram{};
  std::array<uint64_t, 2> Fdecode_error_stat{};  // frames decoded, decoding errors
  int Fwant_sdp = 1;
  // Output files whose header could not be written: they end the run as
  // failed outputs, like a failed trailer.
  std::vector<bool> FHeaderFailed;
  TAVMemoryPtr<uint8_t> Fsubtitle_out;
  TFilePtr Fvstats_file;
  // Reused by every read and every encoder round (allocated on first use).
  TPacketPtr FReadPacket;
  TPacketPtr FEncodePacket;

private:
  // Serialises the compound updates of Pause, Resume, Step and the end of a
  // step, which run on different threads.
  std::mutex FControlLock;
  std::thread FConvertThread;
  std::thread FTerminateThread;
  void JoinThreads();
};
