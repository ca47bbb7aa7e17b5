// A task of the encoder component: one conversion task (TCustomFFmpeg) with
// the encoder's copies of the options of each of its inputs and outputs and
// a decoder object attached to each input.
//
// Thread contract: as TCustomFFmpeg. The option copies and decoders belong
// to the thread that drives the encoder; the worker never touches them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/EncoderTypes.h"
#include "engine/FFDecoder.h"
#include "transcode/CustomFFmpeg.h"

class TCustomEncoder;

// Post hooks of a task: previews of the encoded pictures.
enum TPostHook : int { phPreview = 1, phBitmap = 2 };

// Frame hooks a task was asked to raise (from its outputs' options).
struct THookRequests {
  bool AudioInput = false;
  bool AudioOutput = false;
  bool VideoInput = false;
  bool VideoOutput = false;
  bool FrameInput = false;
  bool FrameOutput = false;
};

class TFFmpeg : public TCustomFFmpeg {
public:
  TFFmpeg() = default;
  // Stops and waits for a run before the members below go (the worker may
  // still be reporting through them).
  ~TFFmpeg() override;
  std::string ClassName() const override { return "TFFmpeg"; }
  std::string LogPrefix() const override;

  // The stored options of input (output) number AIndex; the list grows as
  // needed. Reset puts back an initialised record.
  void StoreInputOptions(int AIndex, const TInputOptions& AOptions);
  void StoreOutputOptions(int AIndex, const TOutputOptions& AOptions);
  // A copy; an initialised record for an index without one.
  TInputOptions InputOptions(int AIndex) const;
  TOutputOptions OutputOptions(int AIndex) const;
  // The decoder attached to input AIndex (created when missing).
  TFFDecoder* AttachDecoder(int AIndex);
  TFFDecoder* Decoder(int AIndex) const;

  // Frame hooks and previews are raised by a later stage of the run; until
  // then the task keeps what was asked for, for that stage to honour.
  int PostHooks() const { return FPostHooks; }
  void SetPostHooks(int AValue) { FPostHooks = AValue; }
  void SetBitsPixel(int AValue) { SetVideoHookBitsPixel(AValue); }
  THookRequests FHookRequests;
  std::atomic<bool> FPreviewAudio{false};
  std::atomic<int64_t> FPreviewInterval{100000};  // microseconds

  std::vector<std::unique_ptr<TFFDecoder>> FDecoders;
  std::vector<TInputOptions> FInputOptions;
  std::vector<TOutputOptions> FOutputOptions;
  TCustomEncoder* FParent = nullptr;  // the owning encoder

private:
  std::atomic<int> FPostHooks{0};
};
