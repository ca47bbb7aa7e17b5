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

#include "encoder/EncoderTypes.h"
#include "encoder/FFDecoder.h"
#include "transcode/run/CustomFFmpeg.h"

class TCustomEncoder;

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

  std::vector<std::unique_ptr<TFFDecoder>> FDecoders;
  std::vector<TInputOptions> FInputOptions;
  std::vector<TOutputOptions> FOutputOptions;
  TCustomEncoder* FParent = nullptr;  // the owning encoder

protected:
  // The decoders stop describing the inputs before the run frees them.
  void ReleasingFiles() override;
};
