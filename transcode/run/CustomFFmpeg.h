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

#include "foundation/CircularBuffer.h"
#include "foundation/ManualResetEvent.h"
#include "foundation/ThreadPriority.h"
#include "platform/Bitmap.h"
#include "platform/pulse/WavePlayer.h"
#include "platform/x11/Previewer.h"
#include "transcode/files/CustomFFmpegFiles.h"
#include "transcode/run/CodecList.h"
#include "transcode/run/FormatConverter.h"

using TNotifyEvent = std::function<void(TObjectBase* ASender)>;
// Progress of a run: output file index (always -1), frame number and
// frames per second of the first video output (-1 without one), quality,
// average bit rate in kbit/s (-1 unknown), bytes written to output file 0,
// output time reached and expected total duration, both microseconds.
using TFFProgressEvent =
    std::function<void(TObjectBase* ASender, int AFileIndex, int AFrameNumber, int AFPS, float AQuality, float ABitRate,
                       int64_t ACurrentSize, int64_t ACurrentDuration, int64_t ATotalDuration)>;

// Decoded audio right after decoding (input) or right before encoding
// (output): APTS in microseconds, the frame (its samples may be changed in
// place), the frame's first line size in bytes, and the decoder's (encoder's)
// rate, channel count and sample format.
using TFFAudioHookEvent = std::function<void(TObjectBase* ASender, int64_t APTS, AVFrame* AFrame, int ASize,
                                             int ASampleRate, int AChannels, AVSampleFormat ASampleFormat)>;
// A picture as a bitmap to draw on. AUpdate (True on entry) writes the bitmap
// back into the picture; AStopHook detaches the hook for the rest of the task.
using TFFVideoHookEvent = std::function<void(TObjectBase* ASender, TBitmap* ABitmap, int AFrameNumber, int64_t APTS,
                                             bool& AUpdate, bool& AStopHook)>;
// A picture as planes: a private copy whose changes go on down the chain.
using TFFFrameHookEvent = std::function<void(TObjectBase* ASender, AVFrame* APicture, AVPixelFormat APixFmt,
                                             int AFrameNumber, int AWidth, int AHeight, int64_t APTS)>;
// A preview picture of the encoder-bound video.
using TFFPreviewBitmapEvent =
    std::function<void(TObjectBase* ASender, const TBitmap& ABitmap, int AFrameNumber, int64_t APTS)>;

// Post hooks of a task: previews of the encoder-bound pictures, in the
// task's own window (phPreview) or through OnPreviewBitmap (phBitmap).
// phHBITMAP is accepted and has no effect.
enum TPostHook : int { phPreview = 1, phBitmap = 2, phHBITMAP = 4 };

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
  // Never waits on the worker itself, nor on the main thread inside an
  // event handler that a worker handed to it (InMainThreadCall): that worker
  // waits for the handler, so there the stop is only requested and the run
  // ends after the handler has returned.
  void Stop(bool AWaitForStop);
  // Stop when converting; else, when not yet terminated, delivers the
  // termination from a separate thread (and waits for it with AWaitForStop,
  // except where Stop would not wait).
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

  // Opens decoders and encoders once; false with LastErrMsg on failure. Any
  // thread: whichever comes first initialises, a concurrent caller waits
  // for it and gets its outcome; a failure is final.
  bool EnsureTranscodeInit();

  // Filter commands to every configured graph of the task; false when any
  // call failed. Any thread: during a run the call waits at most for the
  // worker's current call into a graph, never for a loop round nor for an
  // event the worker is delivering.
  bool SendFilterCommand(const std::string& ATarget, const std::string& ACommand, const std::string& AArg, int AFlags);
  bool QueueFilterCommand(const std::string& ATarget, const std::string& ACommand, const std::string& AArg,
                          double ATime, int AFlags);

  bool Converting() const { return FConverting; }
  bool Terminated() const { return FTerminated; }
  bool Finished() const { return FFinished; }
  bool FatalException() const { return FFatalException; }
  // Valid once terminated.
  const std::string& FatalMessage() const { return FFatalMessage; }
  // A copy: the worker may be writing it.
  std::string LastErrMsg() const { return FLastErrMsg.Get(); }
  // The opened files as other threads may see them: whole until the run
  // releases them, then none (null, 0).
  int InputFileCount() const;
  int OutputFileCount() const;
  AVFormatContext* InputContext(int AIndex) const;
  AVFormatContext* OutputContext(int AIndex) const;
  // Kernel id of the thread that executes the run (0 before a start).
  uint32_t ThreadID() const { return FThreadID; }
  // Minimum distance between two progress events, microseconds.
  int64_t ReportInterval() const { return FReportInterval; }
  void SetReportInterval(int64_t AValue) { FReportInterval = AValue; }

  // How the run keeps time, as of its last progress report; read it from
  // OnProgress (the worker's thread).
  struct TRunHealth {
    // Pictures dropped and repeated to keep the output's frame rate (a
    // picture the source did not deliver in time is repeated).
    int64_t DroppedFrames = 0;
    int64_t DuplicatedFrames = 0;
    // Microseconds the first audio output, played without a break, would
    // run behind (+) or ahead of (-) its time stamps, that is of the
    // picture: the sum of the gaps (-) and overlaps (+) in its time stamps.
    int64_t AVOffset = 0;
  };
  const TRunHealth& Health() const { return FHealth; }

  TFFProgressEvent OnProgress;
  TNotifyEvent OnTerminate;
  TNotifyEvent OnDestroy;

  // --- Frame hooks and previews (Hooks.cpp, AudioPreview.cpp) ---
  // The hook events run on the thread that executes the run, inside
  // decoding and encoding. Assign them while no run is in progress; the run
  // itself detaches a video hook (AStopHook, a failed conversion). Nothing
  // is copied or converted for a hook that is not assigned.
  TFFAudioHookEvent OnInputAudioHook;
  TFFAudioHookEvent OnOutputAudioHook;
  TFFVideoHookEvent OnInputVideoHook;
  TFFVideoHookEvent OnOutputVideoHook;
  TFFFrameHookEvent OnInputFrameHook;
  TFFFrameHookEvent OnOutputFrameHook;
  TFFPreviewBitmapEvent OnPreviewBitmap;
  // Any thread: changes the post hooks; removing phPreview closes the
  // task's preview window.
  void SetPostHooks(int AValue);
  // Any thread: switches one post hook and leaves the others as the run
  // last set them.
  void SwitchPostHook(int AHook, bool AOn);
  int PostHooks() const { return FPostHooks; }
  // Bits per pixel of both converters' bitmaps (8, 15, 16, 24, 32); "Invalid
  // BitsPixel %d" (TEngineError) otherwise. Not during a run.
  void SetBitsPixel(int AValue) { SetVideoHookBitsPixel(AValue); }
  int BitsPixel() const { return FInputVideoHook.BitsPixel(); }
  // Before the task goes: a run still stopping raises no more hook or
  // preview events.
  void CutHookEvents();
  // Plays the encoder-bound sound (any thread; taken over at the next frame).
  std::atomic<bool> FPreviewAudio{false};
  // Minimum distance between two preview pictures, microseconds.
  std::atomic<int64_t> FPreviewInterval{100000};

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
  // Empty, or why the share of frames that failed to decode fails the run.
  std::string DecodeErrorRateText() const;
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
  void EndFailedDrain(TInputStream& AStream, int AResult);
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
  int LiveEncoderThreads(const TOutputStream& AStream);
  int InitOutputStream(TOutputStream& AStream, std::string& AError);
  int InitOutputStreamSteps(TOutputStream& AStream, std::string& AError);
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

  // --- Hooks and previews (Hooks.cpp, AudioPreview.cpp) ---
  void SetVideoHookBitsPixel(int AValue) override;
  bool HookOn(const auto& AEvent) const { return AEvent && !FHooksCut; }
  // The input hooks of a decoded video frame, and the output hooks and post
  // hooks of a frame handed to the encoder.
  void InputVideoHooks(TInputStream& AStream, AVFrame* AFrame);
  void OutputVideoHooks(TOutputStream& AStream, AVFrame* APicture);
  void InputAudioHook(TInputStream& AStream, AVFrame* AFrame);
  void OutputAudioHook(TOutputStream& AStream, AVFrame* AFrame);
  // Replaces the frame's planes by a private copy; false (logged) when it
  // cannot be made.
  struct TPictureBuf;
  bool CopyPicture(TPictureBuf& ABuf, AVFrame* AFrame, const char* AMallocError);
  // Runs a video hook on the frame's picture; true when the converter's
  // bitmap shows the picture as it now is.
  bool CallVideoHook(TFFVideoHookEvent& AHook, TFormatConverter& AConverter, AVFrame* AFrame, int AFrameNumber,
                     int64_t APTS);
  void RunPostHooks(AVFrame* APicture, int AFrameNumber, int64_t APTS, bool ABitmapCurrent);
  void FreeHookBuffers();
  // The audio preview: plays the encoder-bound frame; the player's pull
  // callback; the end of the preview.
  void PreviewAudioFrame(const AVCodecContext* AEncoder, const AVFrame* AFrame);
  bool ResampleForPreview(const AVFrame* AFrame, int& ABytes);
  void StopAudioPreview(bool AEndOfRun);
  void PullWave(uint8_t* ABuffer, size_t ABytes);
  bool WaveSilent() const;
  void PauseWavePlayer();
  void ResumeWavePlayer();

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

  // Read by any thread; written under FInitLock, which a second thread
  // asking for the initialisation waits on.
  std::atomic<bool> FTranscodeInitialized{false};
  bool FTranscodeInitFailed = false;  // under FInitLock
  std::mutex FInitLock;
  bool FTranscodeCleanuped = false;
  // Guards the file-record lists against their release at the end of a run
  // while another thread reads them.
  mutable std::mutex FFilesLock;
  // On the thread that ends the run, right before the file records go:
  // whatever describes them to other threads lets go of them here.
  virtual void ReleasingFiles() {}
  TCodecList<TOutputStream> FEncoderList;
  TCodecList<TInputStream> FDecoderList;

  // Frame-rate emulation asked for by SetRateEmu during a run (-1: none).
  std::atomic<int> FRateEmuRequest{-1};
  // Held around each call into a filter graph (configuring, pushing,
  // pulling, freeing) and around each filter command, never across hooks or
  // events: a command from another thread waits for one such call at most,
  // and a worker waiting for the main thread inside an event holds it not.
  // Recursive: a hook on the worker may send a command itself.
  std::recursive_mutex FGraphLock;
  template <typename TProc>
  auto WithGraphs(TProc AProc) {
    std::lock_guard<std::recursive_mutex> graphs(FGraphLock);
    return AProc();
  }

  // Encoding and report state of the run.
  int Fdup_warning = 1000;
  bool FShowDupOrDrop = false;
  uint64_t Fnb_frames_dup = 0;
  uint64_t Fnb_frames_drop = 0;
  TRunHealth FHealth;
  int64_t Flast_time = -1;
  std::array<int32_t, 52> Fqp_histogram{};
  std::array<uint64_t, 2> Fdecode_error_stat{};  // frames decoded, decoding errors
  int Fwant_sdp = 1;
  // Output files whose header could not be written: they end the run as
  // failed outputs, like a failed trailer.
  std::vector<bool> FHeaderFailed;
  // The first failed packet write of the run (empty: none failed).
  std::string FWriteError;
  TAVMemoryPtr<uint8_t> Fsubtitle_out;
  TFilePtr Fvstats_file;
  // Reused by every read and every encoder round (allocated on first use).
  TPacketPtr FReadPacket;
  TPacketPtr FEncodePacket;

  // Hooks and previews.
  std::atomic<bool> FHooksCut{false};
  TFormatConverter FInputVideoHook;
  struct TPostHookContext {
    TFormatConverter Converter;
    std::unique_ptr<TPreviewer> Previewer;  // created on first use
    int64_t preview_last_time = 0;
    int64_t preview_cur_time = 0;
  };
  TPostHookContext FOutputVideoHook;
  // Guards FPostHooks (written), FPostHooksChanged and the preview window.
  std::mutex FHookLock;
  std::atomic<int> FPostHooks{0};
  bool FPostHooksChanged = false;
  // Private copies of hooked pictures: buffers of one size from a pool, so
  // that a copy still held down the chain (filters, encoder, the previous
  // frame) is never overwritten; a larger picture starts a new pool.
  struct TBufferPoolFreer {
    void operator()(AVBufferPool* APool) const { ff::av_buffer_pool_uninit(&APool); }
  };
  struct TPictureBuf {
    std::unique_ptr<AVBufferPool, TBufferPoolFreer> Pool;
    int Size = 0;
  };
  TPictureBuf FInputPictureBuf;
  TPictureBuf FOutputPictureBuf;
  // Audio preview.
  struct TSwrContextFreer {
    void operator()(SwrContext* AContext) const { ff::swr_free(&AContext); }
  };
  struct TAudioParam {
    int freq = 0;
    int channels = 0;
    AVChannelLayout channel_layout{};
    AVSampleFormat fmt = AV_SAMPLE_FMT_NONE;
  };
  TAudioParam FAudioParam;        // what the resampler converts from
  TAudioParam FDesireAudioParam;  // what the player plays
  std::unique_ptr<SwrContext, TSwrContextFreer> Fswr_ctx;
  TAVMemoryPtr<uint8_t> FResampledBuffer;
  unsigned int FResampledSize = 0;
  TCircularBuffer FWaveBuffer;
  std::atomic<int32_t> FWaveCanWrite{0};
  // Serialises the owner's calls on the player (the run opens and closes
  // it, Pause and Resume come from any thread).
  std::mutex FWaveLock;
  TWavePlayer FWavePlayer;

private:
  // Serialises the compound updates of Pause, Resume, Step and the end of a
  // step, which run on different threads.
  std::mutex FControlLock;
  std::thread FConvertThread;
  std::thread FTerminateThread;
  void JoinThreads();
};
