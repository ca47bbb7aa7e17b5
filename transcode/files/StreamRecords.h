// A task's records of opened files and their streams. Field names follow the
// FFmpeg command-line tool; times are microseconds unless said otherwise and
// AV_NOPTS_VALUE means "no value".
//
// Ownership: the task owns every record (std::vector<std::unique_ptr<...>>);
// records point at each other with borrowed plain pointers or indexes.
// Thread contract: filled on the thread that opens the files, then used by
// the task's worker thread during the run; never both at once.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/Dictionary.h"
#include "foundation/FFmpegPtr.h"
#include "transcode/files/MemoryIO.h"
#include "transcode/files/PipeIO.h"
#include "transcode/options/FileOptions.h"

struct TInputFilter;
struct TOutputFilter;

// An output format context with its I/O: the file is closed (unless the
// format writes none), deleted when nothing was written into it (a file of
// 0 bytes that this context had opened), and the context freed.
void CloseOutputFormatContext(AVFormatContext* AContext);
struct TOutputFormatContextCloser {
  void operator()(AVFormatContext* AContext) const { CloseOutputFormatContext(AContext); }
};
using TOutputFormatContextPtr = std::unique_ptr<AVFormatContext, TOutputFormatContextCloser>;

struct TExprFreer {
  void operator()(AVExpr* AExpr) const { ff::av_expr_free(AExpr); }
};
using TExprPtr = std::unique_ptr<AVExpr, TExprFreer>;

struct TFileCloser {
  void operator()(FILE* AFile) const { std::fclose(AFile); }
};
using TFilePtr = std::unique_ptr<FILE, TFileCloser>;

struct TInputFile {
  // A "memory:" input's or a pipe's I/O; declared first so that they
  // outlive ctx.
  std::unique_ptr<TMemoryIO> memory_io;
  std::unique_ptr<TPipeIO> pipe_io;
  TInputFormatContextPtr ctx;
  int eof_reached = 0;  // true for as long as the file is at its end
  int eagain = 0;       // the last read said "try again"
  int ist_index = 0;    // index of the file's first stream in the task's input streams
  int loop = 0;         // "-stream_loop": remaining passes, -1 for ever
  int64_t duration = 0;
  AVRational time_base{1, 1};  // of duration
  int64_t input_ts_offset = 0;
  int64_t ts_offset = 0;
  int64_t last_ts = 0;
  int64_t start_time = AV_NOPTS_VALUE;
  int seek_timestamp = 0;
  int64_t recording_time = INT64_MAX;
  int nb_streams = 0;
  int nb_streams_warn = 0;
  int rate_emu = 0;
  int accurate_seek = 0;
  int64_t last_pts = AV_NOPTS_VALUE;  // media position when rate emulation last changed
};

// A subtitle kept for the next one's duration or for drawing onto video.
struct TSubtitle {
  int got_output = 0;
  int ret = 0;
  AVSubtitle subtitle{};
};

struct TSub2Video {
  TSub2Video() = default;
  TSub2Video(const TSub2Video&) = delete;
  TSub2Video& operator=(const TSub2Video&) = delete;
  ~TSub2Video();  // frees the queued subtitles

  int64_t last_pts = AV_NOPTS_VALUE;
  int64_t end_pts = AV_NOPTS_VALUE;
  TFifoPtr sub_queue;  // of AVSubtitle (owned)
  TFramePtr frame;
  int w = 0, h = 0;
  int initialize = 0;
};

// Bits of TInputStream::decoding_needed: why the stream is decoded.
enum : int { DECODING_FOR_OST = 1, DECODING_FOR_FILTER = 2 };

struct TInputStream {
  TInputStream() = default;
  TInputStream(const TInputStream&) = delete;
  TInputStream& operator=(const TInputStream&) = delete;
  ~TInputStream();  // frees the kept subtitle

  int file_index = 0;
  AVStream* st = nullptr;  // owned by the file's context
  int discard = 1;         // no output uses the stream yet
  int user_set_discard = AVDISCARD_NONE;
  int decoding_needed = 0;  // bit 1: for an encoder, bit 2: for a filter
  TCodecContextPtr dec_ctx;
  const AVCodec* dec = nullptr;
  TFramePtr decoded_frame;
  TFramePtr filter_frame;
  int64_t start = 0;  // clock value at which the stream started (rate emulation)
  int64_t next_dts = AV_NOPTS_VALUE;
  int64_t dts = 0;
  int64_t next_pts = AV_NOPTS_VALUE;
  int64_t pts = 0;
  int wrap_correction_done = 0;
  int64_t filter_in_rescale_delta_last = 0;
  int64_t min_pts = INT64_MAX;
  int64_t max_pts = INT64_MIN;
  int64_t cfr_next_pts = 0;
  int64_t nb_samples = 0;
  double ts_scale = 1.0;
  int saw_first_ts = 0;
  TDictionary decoder_opts;
  AVRational framerate{0, 0};
  int top_field_first = -1;
  int guess_layout_max = INT32_MAX;
  int autorotate = 1;
  int fix_sub_duration = 0;
  TSubtitle prev_sub;
  TSub2Video sub2video;
  int dr1 = 0;
  std::vector<TInputFilter*> filters;  // the graph inputs this stream feeds
  int reinit_filters = -1;
  // Hardware decoding (set up by the hardware layer; no-ops without it).
  int hwaccel_id = 0;
  AVHWDeviceType hwaccel_device_type = AV_HWDEVICE_TYPE_NONE;
  std::string hwaccel_device;
  AVPixelFormat hwaccel_output_format = AV_PIX_FMT_NONE;
  void* hwaccel_ctx = nullptr;
  void (*hwaccel_uninit)(AVCodecContext* AContext) = nullptr;
  int (*hwaccel_get_buffer)(AVCodecContext* AContext, AVFrame* AFrame, int AFlags) = nullptr;
  int (*hwaccel_retrieve_data)(AVCodecContext* AContext, AVFrame* AFrame) = nullptr;
  AVPixelFormat hwaccel_pix_fmt = AV_PIX_FMT_NONE;
  AVPixelFormat hwaccel_retrieved_pix_fmt = AV_PIX_FMT_NONE;
  TAVBufferPtr hw_frames_ctx;
  uint64_t data_size = 0;
  uint64_t nb_packets = 0;
  uint64_t frames_decoded = 0;
  uint64_t samples_decoded = 0;
  std::vector<int64_t> dts_buffer;
  int got_output = 0;
  int frame_number = 0;    // decoded video frames, given to the input hooks
  int drain_failures = 0;  // drain rounds in a row that failed
};

struct TOutputFile {
  // A "memory:" output's I/O; declared first so that it outlives ctx.
  std::unique_ptr<TMemoryIO> memory_io;
  TOutputFormatContextPtr ctx;
  TDictionary opts;   // handed to the muxer with the header
  int ost_index = 0;  // index of the file's first stream in the task's output streams
  int64_t recording_time = INT64_MAX;
  int64_t start_time = AV_NOPTS_VALUE;
  uint64_t limit_filesize = UINT64_MAX;
  int shortest = 0;
  int header_written = 0;
};

// Bits of TOutputStream::finished.
enum : int { ENCODER_FINISHED = 1, MUXER_FINISHED = 2 };

struct TOutputStream {
  TOutputStream() = default;
  TOutputStream(const TOutputStream&) = delete;
  TOutputStream& operator=(const TOutputStream&) = delete;
  // Frees the queued packets and the pass-2 statistics given to the
  // encoder, which the codec context does not own.
  ~TOutputStream();

  int file_index = 0;
  int index = 0;           // stream index in the output file
  int source_index = -1;   // input stream index; -1 for attachments and filter-graph outputs
  AVStream* st = nullptr;  // owned by the file's context
  int encoding_needed = 0;
  int frame_number = 0;
  TInputStream* sync_ist = nullptr;
  int64_t sync_opts = 0;  // next output timestamp in the encoder's time base
  int64_t first_pts = AV_NOPTS_VALUE;
  // In the stream's time base; for packets whose timestamps the muxer makes
  // up, the one the encoder gave them.
  int64_t last_mux_dts = AV_NOPTS_VALUE;
  AVRational mux_timebase{0, 0};
  AVRational enc_timebase{0, 0};
  std::vector<TBSFContextPtr> bsf_ctx;
  bool bsf_drained = false;  // the chain was told the stream ended (once only)
  TCodecContextPtr enc_ctx;
  TCodecParametersPtr ref_par;
  const AVCodec* enc = nullptr;
  int64_t max_frames = INT64_MAX;
  TFramePtr filtered_frame;
  TFramePtr last_frame;
  int last_dropped = 0;
  std::array<int, 3> last_nb0_frames{};
  // Repeated pictures held by their time stamps (RepeatedPicture.h): the
  // time of the last one held (encoder time base; AV_NOPTS_VALUE = none
  // since the last picture encoded) and of the last key frame sent.
  bool holds_pictures = false;
  int64_t held_pts = AV_NOPTS_VALUE;
  int64_t last_key_pts = AV_NOPTS_VALUE;
  void* hwaccel_ctx = nullptr;

  // Video.
  AVRational frame_rate{0, 0};
  int is_cfr = 0;
  int force_fps = 0;
  int top_field_first = -1;
  int rotate_overridden = 0;
  double rotate_override_value = 0;
  AVRational frame_aspect_ratio{0, 0};
  std::vector<int64_t> forced_kf_pts;
  int forced_kf_count = 0;
  int forced_kf_index = 0;
  std::string forced_keyframes;
  TExprPtr forced_keyframes_pexpr;
  std::array<double, 5> forced_keyframes_expr_const_values{};

  // Audio.
  std::vector<int> audio_channels_map;  // -1 for a muted channel
  int audio_channels_mapped = 0;

  std::string logfile_prefix;
  TFilePtr logfile;  // two-pass statistics

  TOutputFilter* filter = nullptr;
  std::string avfilter;        // filter description of a simple graph
  std::string filters;         // "-filter" text
  std::string filters_script;  // "-filter_script" file name

  TDictionary encoder_opts;
  TDictionary sws_dict;
  TDictionary swr_opts;
  TDictionary resample_opts;
  std::string apad;
  int finished = 0;  // ENCODER_FINISHED | MUXER_FINISHED
  int unavailable = 0;
  int stream_copy = 0;
  int initialized = 0;  // encoder opened or copy prepared: the header may be written
  int inputs_done = 0;
  std::string attachment_filename;
  int copy_initial_nonkeyframes = 0;
  int copy_prior_start = -1;
  std::string disposition;
  int keep_pix_fmt = 0;

  // Statistics.
  uint64_t data_size = 0;
  uint64_t packets_written = 0;
  uint64_t frames_encoded = 0;
  uint64_t samples_encoded = 0;
  // Audio: the first encoded frame's time stamp (encoder time base), from
  // which the samples would reach sync_opts if the sound had no gaps.
  int64_t first_sample_pts = AV_NOPTS_VALUE;
  int quality = 0;
  int pict_type = 0;
  std::array<int64_t, 4> error{};

  // Packets waiting for the header. The limit is in bytes: the option's
  // packet count times sizeof(AVPacket), so count = limit / sizeof(AVPacket).
  int max_muxing_queue_size = 0;
  TFifoPtr muxing_queue;  // of AVPacket* (owned), created for 8 packets
  int is_avcodec_opened = 0;
  int is_filter_codec_opts = 0;
};
