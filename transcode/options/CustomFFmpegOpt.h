// The option side of a conversion task: the option table bound to this task,
// parsing of one file's argument string and presets, the global option
// values that the conversion reads later, and the fatal-error path.
//
// Thread contract: a task is driven by one thread at a time. Building the
// table and parsing happen on the thread that adds the task or opens its
// files; the interrupt callbacks run on whatever thread is inside an FFmpeg
// call and only read the atomic watchdog fields.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ErrorText.h"
#include "foundation/FFmpegPtr.h"
#include "foundation/ObjectBase.h"
#include "foundation/SharedText.h"
#include "transcode/files/FilterGraph.h"
#include "transcode/files/StreamRecords.h"
#include "transcode/options/FFOptions.h"
#include "transcode/options/FileOptions.h"
#include "transcode/options/OptionTypes.h"

// An AVIOContext opened for writing (the progress output).
struct TAVIOCloser {
  void operator()(AVIOContext* AContext) const;
};
using TAVIOContextPtr = std::unique_ptr<AVIOContext, TAVIOCloser>;

// A hardware device created by "-init_hw_device".
struct THWDevice {
  std::string name;
  AVHWDeviceType type = AV_HWDEVICE_TYPE_NONE;
  TAVBufferPtr device_ref;
};

class TCustomFFmpegOpt : public TObjectBase {
public:
  TCustomFFmpegOpt();
  ~TCustomFFmpegOpt() override;
  TCustomFFmpegOpt(const TCustomFFmpegOpt&) = delete;
  TCustomFFmpegOpt& operator=(const TCustomFFmpegOpt&) = delete;
  std::string ClassName() const override { return "TCustomFFmpegOpt"; }

  // Fills the table once (later calls do nothing) and points FOptionDef at
  // it. Rows address this task's fields and handlers.
  void BuildOptionTable();

  // Parses one file's argument string (may be empty) and presets text into
  // AOptions (prepared by AOptions.init). ADirection is kInputDirection or
  // kOutputDirection. Returns 0 or a negative code; on failure with
  // HaltOnInvalidOption set, FLastErrMsg holds the messages. Bad numbers
  // and times raise FFmpegException.
  int ParseOptions(TFileOptions& AOptions, const std::string& AArgs, uint32_t ADirection, const std::string& AFileName,
                   const std::string& AGroupLabel, const std::string& APresets);
  // Applies a presets text ("key=value" lines) to AOptions.
  int ParsePresets(TFileOptions& AOptions, const std::string& AGroupLabel, const std::string& APresets);
  // Applies one option outside the splitter: 1 when it consumed AArg, 0
  // when not, negative on error.
  int apply_option(TFileOptions* AOptions, const char* AOpt, const char* AArg);

  // The value of the last entry of AList whose specifier matches AStream of
  // AContext, or null (the caller keeps its default).
  const TSpecifierOpt* PerStreamValue(const TSpecifierList& AList, AVFormatContext* AContext, AVStream* AStream);
  // The codec name given for a media type ('v', 'a', 's', 'd') by an entry
  // of the "c" list with exactly that specifier; the last one wins.
  const std::string* CodecNameForType(const TFileOptions& AOptions, char AType) const;

  // Sets FLastErrMsg, logs at llFatal and raises FFmpegException.
  [[noreturn]] void RaiseFatal(const std::string& AMessage);
  [[noreturn]] void RaiseFatal(const char* AFormat, ...) __attribute__((format(printf, 2, 3)));

  // The messages of the current or last parse of this task.
  const std::string& OptionErrorText() const { return FOptions->FOptionErrorText; }

  bool HaltOnInvalidOption = true;
  // Written by the worker and by callers on other threads (filter commands,
  // initialisation), read by any thread.
  TSharedText FLastErrMsg;
  std::unique_ptr<TFFOptions> FOptions;
  const TOptionDef* FOptionDef = nullptr;  // null until built; ends with a row whose name is null

  // Global value options.
  int Ffile_overwrite = 0;
  int Fno_file_overwrite = 0;
  int Fignore_unknown_streams = 0;
  int Fcopy_unknown_streams = 0;
  int Fdo_pkt_dump = 0;
  int Fdo_hex_dump = 0;
  float Fframe_drop_threshold = 0;
  int Faudio_sync_method = 0;
  float Faudio_drift_threshold = 0.1f;
  int Fcopy_ts = 0;
  int Fstart_at_zero = 0;
  int Fcopy_tb = -1;
  float Fdts_delta_threshold = 10;
  float Fdts_error_threshold = 3600 * 30;
  int Fexit_on_error = 0;
  int Ffilter_nbthreads = 0;
  int Ffilter_complex_nbthreads = 0;
  int Fprint_stats = -1;
  int Fdebug_ts = 0;
  float Fmax_error_rate = 2.0f / 3;
  int Fframe_bits_per_raw_sample = 0;
  int Fintra_only = 0;
  int Fdo_deinterlace = 0;
  int Fdo_psnr = 0;
  int Fvstats_version = 2;
  int Fqp_hist = 0;
  int Faudio_volume = 256;
  int Finput_sync = 0;
  std::string Fqsv_device;
  int Ffind_stream_info = 1;

  // Written by global handlers.
  int Fvideo_sync_method = -1;  // VSYNC_AUTO
  std::string Fvstats_filename;
  std::string Fsdp_filename;
  int Frate_emu = 0;
  TAVIOContextPtr Fprogress_avio;
  std::vector<std::unique_ptr<TFilterGraph>> Ffiltergraphs;
  int Finput_stream_potentially_available = 0;
  std::vector<THWDevice> Fhw_devices;
  THWDevice* Ffilter_hw_device = nullptr;  // borrowed from Fhw_devices
  int FVideoHookBitsPixel = 0;

  // The opened files and their streams, in order (all inputs' streams in
  // file order, then all outputs' streams).
  std::vector<std::unique_ptr<TInputFile>> Finput_files;
  std::vector<std::unique_ptr<TInputStream>> Finput_streams;
  std::vector<std::unique_ptr<TOutputFile>> Foutput_files;
  std::vector<std::unique_ptr<TOutputStream>> Foutput_streams;
  // Expected durations for progress reports (microseconds, -1 unknown).
  int64_t FInputDuration = -1;
  int64_t FOutputDuration = -1;

  // Watchdogs of blocking FFmpeg calls (see ReadInterrupt/WriteInterrupt).
  // Times are av_gettime_relative microseconds; INT64_MAX = not started,
  // 0 = cancelled.
  std::atomic<int32_t> FReadTimeout{30000};   // ms; 0 or less = never
  std::atomic<int32_t> FWriteTimeout{30000};  // ms
  std::atomic<int64_t> FLastRead{INT64_MAX};
  std::atomic<int64_t> FLastWrite{INT64_MAX};
  std::atomic<bool> FBroken{false};
  AVIOInterruptCB FReadCallback;
  AVIOInterruptCB FWriteCallback;

protected:
  // The video hooks' bit depth; the conversion class applies it.
  virtual void SetVideoHookBitsPixel(int AValue) { FVideoHookBitsPixel = AValue; }
  // The television norm for "-target" without a "pal-", "ntsc-" or "film-"
  // prefix, guessed from the opened inputs: 0 PAL, 1 NTSC, 2 film, -1 unknown.
  virtual int GuessTargetNorm() { return -1; }

private:
  friend class TFFOptions;
  friend class TOptionTableBuilder;

  static int ReadInterrupt(void* AOpaque);
  static int WriteInterrupt(void* AOpaque);

  // Parsing steps (OptionParser.cpp).
  void EarlyLogLevel(const std::vector<const char*>& AArgs);
  int apply_group(TFileOptions* AOptions, TOptionGroup& AGroup, uint32_t ADirection, const std::string& AGroupLabel,
                  const std::string& AFileName);
  int store_option(TFileOptions* AOptions, const TOptionDef* ADef, const char* AOpt, const char* AArg);
  const TOptionDef* FindOption(const char* AName) const;
  // Routes into the file group's dictionaries instead of the split's.
  int opt_default_new(TFileOptions* AOptions, const char* AOpt, const char* AArg);
  // Preset lines (Presets.cpp).
  int ApplyPresetLines(TFileOptions& AOptions, const std::string& AText, const std::string& ASource,
                       const std::string& ASourceName);

  // Handlers (OptionHandlers.cpp, FileOptionHandlers.cpp).
  int opt_ignored(TFileOptions*, const char* AOpt, const char* AArg);
  int opt_refused(TFileOptions*, const char* AOpt, const char* AArg);
  int opt_hook(TFileOptions*, const char* AOpt, const char* AArg);
  int opt_loglevel(TFileOptions*, const char* AOpt, const char* AArg);
  int opt_max_alloc(TFileOptions*, const char* AOpt, const char* AArg);
  int opt_cpuflags(TFileOptions*, const char* AOpt, const char* AArg);
  int opt_progress(TFileOptions*, const char* AOpt, const char* AArg);
  int opt_vsync(TFileOptions*, const char* AOpt, const char* AArg);
  int opt_filter_complex(TFileOptions*, const char* AOpt, const char* AArg);
  int opt_filter_complex_script(TFileOptions*, const char* AOpt, const char* AArg);
  int opt_vstats(TFileOptions*, const char* AOpt, const char* AArg);
  int opt_vstats_file(TFileOptions*, const char* AOpt, const char* AArg);
  int opt_sdp_file(TFileOptions*, const char* AOpt, const char* AArg);
  int opt_init_hw_device(TFileOptions*, const char* AOpt, const char* AArg);
  int opt_filter_hw_device(TFileOptions*, const char* AOpt, const char* AArg);
  int opt_video_channel(TFileOptions*, const char* AOpt, const char* AArg);
  int opt_video_standard(TFileOptions*, const char* AOpt, const char* AArg);
  int opt_sameq(TFileOptions*, const char* AOpt, const char* AArg);
  int opt_VideoHookBitsPixel(TFileOptions*, const char* AOpt, const char* AArg);

  int opt_video_codec(TFileOptions* o, const char* AOpt, const char* AArg);
  int opt_audio_codec(TFileOptions* o, const char* AOpt, const char* AArg);
  int opt_subtitle_codec(TFileOptions* o, const char* AOpt, const char* AArg);
  int opt_data_codec(TFileOptions* o, const char* AOpt, const char* AArg);
  int opt_channel_layout(TFileOptions* o, const char* AOpt, const char* AArg);
  int opt_map(TFileOptions* o, const char* AOpt, const char* AArg);
  int opt_map_channel(TFileOptions* o, const char* AOpt, const char* AArg);
  int opt_recording_timestamp(TFileOptions* o, const char* AOpt, const char* AArg);
  int opt_data_frames(TFileOptions* o, const char* AOpt, const char* AArg);
  int opt_video_frames(TFileOptions* o, const char* AOpt, const char* AArg);
  int opt_audio_frames(TFileOptions* o, const char* AOpt, const char* AArg);
  int opt_target(TFileOptions* o, const char* AOpt, const char* AArg);
  int opt_qscale(TFileOptions* o, const char* AOpt, const char* AArg);
  int opt_profile(TFileOptions* o, const char* AOpt, const char* AArg);
  int opt_attach(TFileOptions* o, const char* AOpt, const char* AArg);
  int opt_timecode(TFileOptions* o, const char* AOpt, const char* AArg);
  int opt_video_filters(TFileOptions* o, const char* AOpt, const char* AArg);
  int opt_audio_filters(TFileOptions* o, const char* AOpt, const char* AArg);
  int opt_old2new(TFileOptions* o, const char* AOpt, const char* AArg);
  int opt_streamid(TFileOptions* o, const char* AOpt, const char* AArg);
  int opt_bitrate(TFileOptions* o, const char* AOpt, const char* AArg);
  int opt_audio_qscale(TFileOptions* o, const char* AOpt, const char* AArg);
  int opt_preset(TFileOptions* o, const char* AOpt, const char* AArg);
  int opt_TimeStart(TFileOptions* o, const char* AOpt, const char* AArg);
  int opt_TimeLength(TFileOptions* o, const char* AOpt, const char* AArg);

  std::vector<TOptionDef> FOptionTable;
};

// Reads a whole file as bytes; false when it cannot be opened or read.
bool ReadTextFile(const std::string& APath, std::string& AContent);
