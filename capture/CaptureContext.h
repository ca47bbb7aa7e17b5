// The capture device's private state, shared by its files: the opening
// thread, the engine's reader, the screen thread, the sound reader and the
// frame indicator's flash thread.
//
// FFmpeg allocates the private data (zeroed, priv_data_size bytes), writes
// the class pointer and the option values into it and frees the option
// strings when the format context is freed. Those values are the plain
// record TGdiCaptureOptions at the start of the block. The device builds
// Tgdi_capture over the same block when it opens (keeping the option values
// where FFmpeg put them) and destroys it when it closes, before FFmpeg frees
// the block.
//
// Locking: `mutex` guards `pktl`, `curbufsize` and `video_frame_num`; the
// atomics are read without it; everything else is written while one thread
// owns the device (opening, closing) or by one producer only (noted below).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "foundation/FFmpegPtr.h"
#include "foundation/ManualResetEvent.h"
#include "foundation/PauseFlagRegistry.h"
#include "foundation/binding/FFHeaders.h"
#include "platform/ScreenSource.h"
#include "platform/pulse/PulseRecord.h"

class TSoundMixer;
class TFrameForm;
class TScreenThread;

// Bits of the option "capture_flags".
constexpr int CaptureShowFrame = 1;
constexpr int CaptureClient = 2;
constexpr int CaptureCursor = 4;
constexpr int CaptureCheckBound = 8;

// The option values, where FFmpeg writes them.
struct TGdiCaptureOptions {
  const AVClass* class_;  // first, as FFmpeg requires of private data
  char* video_size;
  char* framerate_str;
  char* capture_offset;
  int capture_flags;
  int sample_rate;
  int channels;
  char* sample_fmt_str;
  int wave_bufsize;
  // The handle of a pause flag in the engine's registry (0 = none); the
  // flag itself is `Paused`.
  int pause_pointer;
  // "auto", "x11" or "portal": which facility delivers the screen.
  char* screen_source_str;
  // The desktop portal's token for the screen chosen before (empty: ask).
  char* restore_token;
};
static_assert(std::is_standard_layout_v<TGdiCaptureOptions> && std::is_trivially_copyable_v<TGdiCaptureOptions>);

// The PCM format handed to the sound server.
struct TWaveFormat {
  int FormatTag = 0;  // 1 = PCM
  int Channels = 0;
  int SamplesPerSec = 0;
  int64_t AvgBytesPerSec = 0;
  int BlockAlign = 0;
  int BitsPerSample = 0;
  int ExtraSize = 0;
};

// One of the four sound buffers.
struct TWaveHeader {
  uint8_t* Data = nullptr;  // the Buf entry
  uint32_t BufferLength = 0;
  uint32_t BytesRecorded = 0;
};

// One recorded source: its record stream (the wave-in device), its four
// buffers and the reader thread that records into them in turn.
struct TWaveInput {
  TPulseSource Source;
  std::unique_ptr<TPulseRecordStream> Handle;
  std::array<TWaveHeader, 4> Hdr;
  std::array<TAVMemoryPtr<uint8_t>, 4> Buf;
  // Touched by this input's reader only (and by open_wave before it starts).
  int BufIdx = 0;
  std::thread Thread;
};

struct TBufferPoolCloser {
  void operator()(AVBufferPool* APool) const { ff::av_buffer_pool_uninit(&APool); }
};
// Buffers still referenced by packets outlive the pool's owner: the pool is
// freed when the last of them comes back.
using TBufferPoolPtr = std::unique_ptr<AVBufferPool, TBufferPoolCloser>;

struct Tgdi_capture : TGdiCaptureOptions {
  explicit Tgdi_capture(const TGdiCaptureOptions& AOptions);
  ~Tgdi_capture();
  Tgdi_capture(const Tgdi_capture&) = delete;
  Tgdi_capture& operator=(const Tgdi_capture&) = delete;

  // 1 from the engine's first read on; the producers queue nothing before.
  std::atomic<int> Started{0};
  // Monotonic clock (microseconds) of the first captured video frame, or of
  // the first sound queued when there is no video; 0 = not yet.
  std::atomic<int64_t> time_start{0};
  std::atomic<int> Stoped{0};
  std::atomic<int> error{0};
  // The caller's pause flag (non-zero = paused), null when none was given.
  std::shared_ptr<TPauseFlag> Paused;

  std::mutex mutex;
  // Set when a packet was appended (or the device stopped); reset by the
  // reader under `mutex`.
  TManualResetEvent event{false};
  std::deque<TPacketPtr> pktl;
  int64_t curbufsize = 0;

  // Video.
  int screen = 0;
  int screen_st_idx = -1;
  TWindowId window_handle = 0;  // 0 = the root window (the whole virtual screen)
  // The screen thread's own connection to the desktop: the grabs and the
  // cursor come through it.
  std::unique_ptr<TScreenSource> source;
  TScreenBackend screen_backend = TScreenBackend::Automatic;  // as the option asks, resolved at open
  // Packet buffers of bmp_size bytes (plus padding), reused frame after
  // frame: shared frames the server grabs into directly, or plain memory
  // once the system refuses more shared segments.
  TBufferPoolPtr frame_pool;
  std::atomic<bool> shared_frames_refused{false};
  AVRational requested_framerate{0, 1};
  // The screen thread's schedule: the next frame is due at time_start +
  // time_frame x den / num microseconds (time_frame grows by 1000000 a
  // frame). Counted from time_start, so it cannot overflow.
  int64_t time_frame = 0;
  int x_off = 0;
  int y_off = 0;
  std::atomic<int> cursor{0};  // cleared by the screen thread on a cursor failure
  int bmp_size = 0;
  int stride = 0;  // bytes per row of a frame
  int width = 0;
  int height = 0;
  int bpp = 0;
  int client = 0;
  int requested_width = 0;
  int requested_height = 0;
  AVPixelFormat pix_fmt = AV_PIX_FMT_NONE;
  int show_frame = 0;
  std::unique_ptr<TFrameForm> FrameForm;
  std::unique_ptr<TScreenThread> ScreenThread;
  uint32_t video_frame_num = 0;
  int check_bound = 0;

  // Sound.
  int wave = 0;
  int wave_st_idx = -1;
  uint32_t device = 0;  // 0xFFFFFFFF (from "-1") = the server's default source
  // What the source name asks to record: one source, or two to be mixed.
  std::vector<TPulseSource> wave_sources;
  int sample_format = 16;
  AVSampleFormat sample_fmt = AV_SAMPLE_FMT_S16;
  AVCodecID wave_codec_id = AV_CODEC_ID_PCM_S16LE;
  TWaveFormat WaveFormat;
  // One input per source, in the order the source name gives them.
  std::array<TWaveInput, 2> wave_in;
  // Guards the sound's pause accounting and the mixer, which every input's
  // reader reaches. Taken before `mutex`, never after it.
  std::mutex wave_mutex;
  int64_t PauseTime = 0;
  int64_t TotalPauseTime = 0;
  std::unique_ptr<TSoundMixer> mixer;

  AVFormatContext* s = nullptr;
};

// av_log through the device's format context; messages end in "\n".
void capture_log(const Tgdi_capture* ctx, int ALevel, const char* AFormat, ...) __attribute__((format(printf, 3, 4)));

// Stops the device after a producer's failure: when it is still running,
// logs AFormat (if any) at ALevel, sets `error` to AError and `Stoped`, in
// that order under `mutex`, so that a reader that sees the stop finds its
// message logged; then wakes the reader. True when this call stopped the
// device. Never call it holding `mutex`.
bool stop_capture(Tgdi_capture* ctx, int AError, int ALevel = AV_LOG_ERROR, const char* AFormat = nullptr, ...)
    __attribute__((format(printf, 4, 5)));
