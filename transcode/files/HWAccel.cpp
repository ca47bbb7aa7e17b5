// Hardware acceleration hooks. No hardware back end is built: a stream that
// asks for none passes through untouched, "auto" falls back to software,
// and a named method is reported and decoded in software.
#include "foundation/logger/Logger.h"
#include "transcode/files/CustomFFmpegFiles.h"

int TCustomFFmpegFiles::HWDeviceSetupForDecode(TInputStream& AStream) {
  if (AStream.hwaccel_id <= 1) return 0;  // none, or auto: software decoding
  CurrentLogger()->Log(
      this, llWarning, "Hardware acceleration (%s) is not available for input stream #%d:%d; decoding in software.",
      ff::av_hwdevice_get_type_name(AStream.hwaccel_device_type), AStream.file_index, AStream.st->index);
  return 0;
}

int TCustomFFmpegFiles::HWDeviceSetupForEncode(TOutputStream&) { return 0; }

AVPixelFormat TCustomFFmpegFiles::HWAccelGetFormat(AVCodecContext* AContext, const AVPixelFormat* AFormats) {
  return ff::avcodec_default_get_format(AContext, AFormats);
}

int TCustomFFmpegFiles::HWAccelGetBuffer(AVCodecContext* AContext, AVFrame* AFrame, int AFlags) {
  return ff::avcodec_default_get_buffer2(AContext, AFrame, AFlags);
}

void TCustomFFmpegFiles::HWAccelUninit(TInputStream& AStream) {
  if (AStream.hwaccel_uninit && AStream.dec_ctx) AStream.hwaccel_uninit(AStream.dec_ctx.get());
  AStream.hwaccel_uninit = nullptr;
  AStream.hwaccel_get_buffer = nullptr;
  AStream.hwaccel_retrieve_data = nullptr;
  AStream.hw_frames_ctx.reset();
}

void TCustomFFmpegFiles::HWDeviceFreeAll() {
  Ffilter_hw_device = nullptr;
  Fhw_devices.clear();
}
