#include "encoder/FFmpeg.h"

#include "encoder/CustomEncoder.h"

TFFmpeg::~TFFmpeg() {
  // The hook and preview handlers go first, so that a stopping run raises
  // none of them; they are cleared once the run has ended.
  CutHookEvents();
  Stop(true);
  OnInputAudioHook = nullptr;
  OnOutputAudioHook = nullptr;
  OnInputVideoHook = nullptr;
  OnOutputVideoHook = nullptr;
  OnInputFrameHook = nullptr;
  OnOutputFrameHook = nullptr;
  OnPreviewBitmap = nullptr;
  for (auto& decoder : FDecoders)
    if (decoder) decoder->Attach(nullptr);
}

void TFFmpeg::ReleasingFiles() {
  for (auto& decoder : FDecoders)
    if (decoder) decoder->Attach(nullptr);
}

// A task of a component reports as that component: one prefix, naming the
// component the application knows.
std::string TFFmpeg::LogPrefix() const { return FParent ? FParent->LogPrefix() : TCustomFFmpeg::LogPrefix(); }

void TFFmpeg::StoreInputOptions(int AIndex, const TInputOptions& AOptions) {
  if (AIndex < 0) return;
  if (FInputOptions.size() <= static_cast<size_t>(AIndex)) FInputOptions.resize(AIndex + 1);
  FInputOptions[AIndex] = AOptions;
}

void TFFmpeg::StoreOutputOptions(int AIndex, const TOutputOptions& AOptions) {
  if (AIndex < 0) return;
  if (FOutputOptions.size() <= static_cast<size_t>(AIndex)) FOutputOptions.resize(AIndex + 1);
  FOutputOptions[AIndex] = AOptions;
}

TInputOptions TFFmpeg::InputOptions(int AIndex) const {
  if (AIndex < 0 || static_cast<size_t>(AIndex) >= FInputOptions.size()) return TInputOptions();
  return FInputOptions[AIndex];
}

TOutputOptions TFFmpeg::OutputOptions(int AIndex) const {
  if (AIndex < 0 || static_cast<size_t>(AIndex) >= FOutputOptions.size()) return TOutputOptions();
  return FOutputOptions[AIndex];
}

TFFDecoder* TFFmpeg::AttachDecoder(int AIndex) {
  if (AIndex < 0 || static_cast<size_t>(AIndex) >= Finput_files.size()) return nullptr;
  if (FDecoders.size() <= static_cast<size_t>(AIndex)) FDecoders.resize(AIndex + 1);
  if (!FDecoders[AIndex]) FDecoders[AIndex] = std::make_unique<TFFDecoder>();
  FDecoders[AIndex]->Attach(Finput_files[AIndex]->ctx.get());
  return FDecoders[AIndex].get();
}

TFFDecoder* TFFmpeg::Decoder(int AIndex) const {
  if (AIndex < 0 || static_cast<size_t>(AIndex) >= FDecoders.size()) return nullptr;
  return FDecoders[AIndex].get();
}
