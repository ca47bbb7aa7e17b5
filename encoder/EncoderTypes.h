// Records exchanged with the encoder component: the options of one input or
// output of a task, and the records its events deliver.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "foundation/ObjectBase.h"
#include "platform/Bitmap.h"

// Options of one input file of a task. The caller owns its record; the task
// keeps a copy per input.
struct TInputOptions {
  std::string FileName;  // filled from the file-name argument when empty
  std::string Options;   // FFmpeg-style argument string of this input
  std::string Presets;   // presets text ("key=value" lines)
  int32_t Tag = 0;       // free for the caller
  void* Data = nullptr;  // free for the caller, never dereferenced
};

// Options of one output file of a task.
struct TOutputOptions {
  std::string FileName;
  std::string Options;
  std::string Presets;
  bool AudioInputHook = false;
  bool AudioOutputHook = false;
  bool VideoInputHook = false;
  bool VideoOutputHook = false;
  int32_t VideoHookBitsPixel = 32;  // bits per pixel of the video hooks' bitmaps
  bool FrameInputHook = false;
  bool FrameOutputHook = false;
  int32_t Tag = 0;
  void* Data = nullptr;
};

// The initialisers: a record as a caller starts to fill it.
inline void InitInputOptions(TInputOptions& AOptions) { AOptions = TInputOptions(); }
inline void InitOutputOptions(TOutputOptions& AOptions) { AOptions = TOutputOptions(); }

// Progress of one task. Times are microseconds.
struct TProgressInfo {
  int32_t TaskIndex = 0;     // slot of the reporting task
  int32_t FileIndex = -1;    // always -1
  int32_t FrameNumber = -1;  // frames of the first video output; -1 without one
  int32_t FPS = -1;          // -1 without video; 0 during the first second
  float Quality = 0;
  float BitRate = -1;           // kbit/s; -1 unknown
  int64_t CurrentSize = 0;      // bytes written to output file 0
  int64_t CurrentDuration = 0;  // output time reached
  int64_t TotalDuration = -1;   // expected output duration; -1 unknown (live)
  // Frames dropped and repeated so far to keep the frame rate, and how far
  // the sound runs behind (+) or ahead of (-) the picture (microseconds);
  // see TCustomFFmpeg::TRunHealth.
  int64_t DroppedFrames = 0;
  int64_t DuplicatedFrames = 0;
  int64_t AVOffset = 0;
};

// How a task ended; TaskIndex -1 is the final report after every task.
struct TTerminateInfo {
  int32_t TaskIndex = 0;
  bool Finished = false;   // ran to its end and every trailer was written
  bool Exception = false;  // ended by an exception
  std::string ExceptionMsg;
};

// Preview and hook records. The bitmaps belong to the task and are valid
// only during the event.
struct TPreviewInfo {
  int32_t TaskIndex = 0;
  const TBitmap* Bitmap = nullptr;
  int32_t FrameNumber = 0;
  int64_t PTS = 0;
};

struct THookInfo {
  int32_t TaskIndex = 0;
  TBitmap* Bitmap = nullptr;
  int32_t FrameNumber = 0;
  int64_t PTS = 0;
  bool Update = false;    // in/out: the picture was changed and must be used
  bool StopHook = false;  // in/out: stop calling this hook
};

struct AVFrame;
struct TFrameHookInfo {
  int32_t TaskIndex = 0;
  int32_t FrameNumber = 0;
  AVFrame* Picture = nullptr;
  int32_t PixFmt = -1;
  int32_t Width = 0;
  int32_t Height = 0;
  int64_t PTS = 0;
};

// The encoder's events; the sender is the encoder.
using TStartEvent = std::function<void(TObjectBase* ASender, int32_t ATaskIndex)>;
using TEncProgressEvent = std::function<void(TObjectBase* ASender, TProgressInfo* AProgressInfo)>;
using TTerminateEvent = std::function<void(TObjectBase* ASender, const TTerminateInfo& ATerminateInfo)>;
using TEncPreviewBitmapEvent = std::function<void(TObjectBase* ASender, const TPreviewInfo& APreviewInfo)>;
using TEncVideoHookEvent = std::function<void(TObjectBase* ASender, THookInfo* AHookInfo)>;
using TEncFrameHookEvent = std::function<void(TObjectBase* ASender, TFrameHookInfo* AHookInfo)>;
using TEncAudioHookEvent =
    std::function<void(TObjectBase* ASender, int32_t ATaskIndex, int64_t APTS, AVFrame* AFrame, int32_t ASize,
                       int32_t ASampleRate, int32_t AChannels, int32_t ASampleFormat)>;
