// Opening an output stream when its first data is due (the encoder with its
// parameters, or the stream copy), its bitstream filters, and the file
// header once every stream of the file is ready.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>

#include "foundation/Format.h"
#include "foundation/logger/AVErrorLines.h"
#include "foundation/logger/Logger.h"
#include "transcode/run/CustomFFmpeg.h"
#include "transcode/run/RunSupport.h"

namespace {

// Indexes of the forced key frame expression's constants.
enum { FKF_N, FKF_N_FORCED, FKF_PREV_FORCED_N, FKF_PREV_FORCED_T, FKF_T };
// The order must match the enum above, whose values index the array of constants that goes with
// the parsed expression. The null ends the list for av_expr_parse.
const char* const kForcedKeyframesConstNames[] = {"n", "n_forced", "prev_forced_n", "prev_forced_t", "t", nullptr};

// An encoder that brings its own option defaults sets a bit rate of its
// own; the library's generic default means it has none for "b".
constexpr int64_t kGenericDefaultBitRate = 200000;

}  // namespace

// Does not return: the text is logged, kept as the last error and thrown.
void TCustomFFmpeg::FailInitOutputStream(TOutputStream& AStream, const std::string& AError) {
  const std::string text =
      Format("Error initializing output stream %d:%d -- %s", AStream.file_index, AStream.index, AError.c_str());
  CurrentLogger()->Log(this, llError, "%s", text.c_str());
  FLastErrMsg = text;
  throw FFmpegException(text);
}

// x264 fed by a capture device: the device sets the pace, so what counts
// is the CPU a recorded second costs, not how fast the encoder could go.
// x264's own choice (half as many threads again as processors, each with
// its slice of the picture) spends 7 to 14 % more CPU on a 1920x1080
// recording at 15 or 30 fps than one thread, which keeps every frame with
// room to spare; so one thread for each 1920x1080 at 30 fps of pictures,
// up to the processors there are. 0: the encoder chooses.
int TCustomFFmpeg::LiveEncoderThreads(const TOutputStream& AStream) {
  const AVCodecContext* enc = AStream.enc_ctx.get();
  // Seven characters are compared, so "libx264rgb" counts as well.
  if (!enc || enc->codec_type != AVMEDIA_TYPE_VIDEO || std::strncmp(AStream.enc->name, "libx264", 7) != 0) return 0;
  const TInputStream* ist = InputStreamOf(AStream);
  if (!ist) return 0;
  const AVFormatContext* input = Finput_files[ist->file_index]->ctx.get();
  const AVClass* device = input && input->iformat ? input->iformat->priv_class : nullptr;
  // The private class of the input format tells a capture device from a file by its category.
  // Without such a class the input is not taken for a device.
  if (!device ||
      (device->category != AV_CLASS_CATEGORY_DEVICE_VIDEO_INPUT && device->category != AV_CLASS_CATEGORY_DEVICE_INPUT))
    return 0;
  // The encoder's own rate comes first, so InitOutputStreamEncode must have run; it also sets the
  // width and height used below.
  AVRational rate = enc->framerate.num > 0 && enc->framerate.den > 0 ? enc->framerate : AStream.frame_rate;
  if (rate.num <= 0 || rate.den <= 0 || enc->width <= 0 || enc->height <= 0) return 0;
  const double perSecond = static_cast<double>(enc->width) * enc->height * av_q2d(rate);
  // 1920x1080 at 60 fps gives 2, at 15 fps 0.5 and so 1, and 3840x2160 at 30 fps gives 4. The
  // small subtraction keeps a rounding error from turning an exact 2 into 3.
  const int wanted = static_cast<int>(std::ceil(perSecond / (1920.0 * 1080 * 30) - 1e-9));
  // hardware_concurrency may return 0 when the number is unknown; clamp needs an upper bound of at
  // least 1.
  const int processors = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return std::clamp(wanted, 1, processors);
}

int TCustomFFmpeg::InitOutputStream(TOutputStream& AStream, std::string& AError) {
  // The encoder's or bitstream filter's own reason follows the error: the
  // log that the error points to may be delivered nowhere.
  TAVErrorLines causes;
  const int ret = InitOutputStreamSteps(AStream, AError);
  // The collected lines are added to the text on failure alone; a return of 0 leaves AError as the
  // steps left it.
  if (ret < 0) AError = causes.AfterMessage(AError);
  return ret;
}

// Brings the stream to the point where its file's header can be written: encoder or copy,
// disposition, bitstream filters, then the header attempt. The order matters, as each step uses
// parameters that the ones before it put into the stream.
int TCustomFFmpeg::InitOutputStreamSteps(TOutputStream& AStream, std::string& AError) {
  int ret = 0;
  if (AStream.encoding_needed) {
    const AVCodec* codec = AStream.enc;
    AVCodecContext* enc = AStream.enc_ctx.get();
    TInputStream* ist = InputStreamOf(AStream);
    AVCodecContext* dec = ist ? ist->dec_ctx.get() : nullptr;

    // Must come first: it fills in the picture or sound format and the time base, which the thread
    // choice and the opening of the encoder rely on.
    ret = InitOutputStreamEncode(AStream, AError);
    if (ret < 0) return ret;

    if (dec && dec->subtitle_header) {
      // The ASS code expects the header to end with a zero byte.
      enc->subtitle_header = static_cast<uint8_t*>(ff::av_mallocz(dec->subtitle_header_size + 1));
      if (!enc->subtitle_header) {
        AError = "av_mallocz() failed";
        return AVERROR(ENOMEM);
      }
      std::memcpy(enc->subtitle_header, dec->subtitle_header, dec->subtitle_header_size);
      // The size leaves out the extra zero byte, which av_mallocz has already supplied.
      enc->subtitle_header_size = dec->subtitle_header_size;
    }

    // Set ahead of the general choice below, which then finds a value and leaves it alone.
    if (std::strcmp(codec->name, "mjpeg") == 0) AStream.encoder_opts.Set("threads", "1");
    if (!AStream.encoder_opts.Value("threads")) {
      const int live = LiveEncoderThreads(AStream);
      // LiveEncoderThreads gives 0 for everything but x264 fed by a capture device, and the
      // encoder then decides by itself.
      AStream.encoder_opts.Set("threads", live > 0 ? std::to_string(live).c_str() : "auto");
    }
    if (codec->type == AVMEDIA_TYPE_AUDIO && !AStream.encoder_opts.Value("b") && !AStream.encoder_opts.Value("ab")) {
      // A fresh context shows the encoder's defaults. If the bit rate there is the generic one,
      // 128000 is set; an encoder with a default of its own keeps it. The probe is not used for
      // encoding.
      TCodecContextPtr probe(ff::avcodec_alloc_context3(codec));
      if (probe && probe->bit_rate == kGenericDefaultBitRate) AStream.encoder_opts.Set("b", "128000");
    }

    AVBufferRef* sinkFrames = AStream.filter ? ff::av_buffersink_get_hw_frames_ctx(AStream.filter->filter) : nullptr;
    // If the filters already deliver frames from a hardware pool in the sink's format, the encoder
    // shares that pool through a reference of its own. Otherwise it may need a device set up.
    // Either must happen before the encoder is opened.
    if (sinkFrames && reinterpret_cast<AVHWFramesContext*>(sinkFrames->data)->format ==
                          ff::av_buffersink_get_format(AStream.filter->filter)) {
      enc->hw_frames_ctx = ff::av_buffer_ref(sinkFrames);
      if (!enc->hw_frames_ctx) return AVERROR(ENOMEM);
    } else {
      ret = HWDeviceSetupForEncode(AStream);
      if (ret < 0) {
        AError = ErrorText(
            Format("Device setup failed for encoder on output stream #%d:%d ", AStream.file_index, AStream.index), ret);
        return ret;
      }
    }

    if (ist && ist->dec && ist->dec->type == AVMEDIA_TYPE_SUBTITLE && codec->type == AVMEDIA_TYPE_SUBTITLE) {
      const int kinds = AV_CODEC_PROP_TEXT_SUB | AV_CODEC_PROP_BITMAP_SUB;
      const AVCodecDescriptor* in = ff::avcodec_descriptor_get(dec->codec_id);
      const AVCodecDescriptor* out = ff::avcodec_descriptor_get(enc->codec_id);
      // Both sides are reduced to text or bitmap. A codec without a descriptor, or of neither
      // kind, gives 0 and passes; the conversion is refused when both kinds are known and differ.
      const int inProps = in ? in->props & kinds : 0;
      const int outProps = out ? out->props & kinds : 0;
      if (inProps && outProps && inProps != outProps) {
        AError = "Subtitle encoding currently only possible from text to text or bitmap to bitmap";
        return AVERROR_INVALIDDATA;
      }
    }

    // Opening removes the options it recognises from the dictionary; the check for unused options
    // below depends on that.
    ret = ff::avcodec_open2(enc, codec, AStream.encoder_opts.Address());
    if (ret < 0) {
      if (ret == AVERROR_EXPERIMENTAL)
        CurrentLogger()->Log(this, llError,
                             "The encoder '%s' is experimental but experimental codecs are not enabled, add "
                             "'-strict %d' if you want to use it.",
                             codec->name, FF_COMPLIANCE_EXPERIMENTAL);
      AError = Format(
          "Error while opening encoder for output stream #%d:%d (%s) - maybe incorrect parameters such as bit_rate, "
          "rate, width or height. Please check error log message(reported by RIZurora) to find out more detail "
          "information.",
          AStream.file_index, AStream.index, MediaTypeLabel(codec->type));
      return ret;
    }
    AStream.is_avcodec_opened = 1;
    // Encoders with a fixed frame size need exactly that many samples a frame, so the sink is told
    // to cut the sound accordingly. The size is known only after opening.
    if (codec->type == AVMEDIA_TYPE_AUDIO && !(codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) &&
        AStream.filter && AStream.filter->filter)
      ff::av_buffersink_set_frame_size(AStream.filter->filter, enc->frame_size);
    // Added after the opening has succeeded, so a stream whose encoder failed to open does not get
    // into the list here.
    FEncoderList.Add(&AStream);
    // An empty key with AV_DICT_IGNORE_SUFFIX matches whatever entry comes first. One that is left
    // was understood by nobody, most likely a misspelt option, and ends the run.
    if (const AVDictionaryEntry* unused =
            ff::av_dict_get(AStream.encoder_opts.Get(), "", nullptr, AV_DICT_IGNORE_SUFFIX))
      RaiseFatal("Option %s not found.", unused->key);
    // A value such as 128 was probably meant as 128 kbit/s. Codec 2 really works at such low rates
    // and is left out, as is 0, which means not set.
    if (enc->bit_rate && enc->bit_rate < 1000 && enc->codec_id != AV_CODEC_ID_CODEC2)
      CurrentLogger()->Log(this, llWarning,
                           "The bitrate parameter is set too low. It takes bits/s as argument, not kbits/s");

    // Has to follow the opening, during which encoders produce extradata that the muxer needs for
    // the header.
    if (ff::avcodec_parameters_from_context(AStream.st->codecpar, enc) < 0)
      RaiseFatal("Error initializing the output stream codec context.");

    for (int i = 0; i < enc->nb_coded_side_data; ++i) {
      const AVPacketSideData& sd = enc->coded_side_data[i];
      // The new block belongs to the stream, so the data is copied and does not depend on the
      // encoder's lifetime.
      uint8_t* dst = ff::av_stream_new_side_data(AStream.st, sd.type, sd.size);
      if (!dst) return AVERROR(ENOMEM);
      std::memcpy(dst, sd.data, sd.size);
    }
    // The input's global side data goes along; a rotation the filters
    // already applied is zeroed.
    if (ist)
      for (int i = 0; i < ist->st->nb_side_data; ++i) {
        const AVPacketSideData& sd = ist->st->side_data[i];
        uint8_t* dst = ff::av_stream_new_side_data(AStream.st, sd.type, sd.size);
        if (!dst) return AVERROR(ENOMEM);
        std::memcpy(dst, sd.data, sd.size);
        // The matrix is copied first and then reset to 0 degrees. If it kept its angle, a player
        // would turn the already upright picture again.
        if (ist->autorotate && sd.type == AV_PKT_DATA_DISPLAYMATRIX)
          ff::av_display_rotation_set(reinterpret_cast<int32_t*>(dst), 0);
      }

    // A time base that is already set stays. Otherwise the encoder's is taken, and adding 0/1
    // reduces the fraction: 2/50 becomes 1/25.
    if (AStream.st->time_base.num <= 0 || AStream.st->time_base.den <= 0)
      AStream.st->time_base = ff::av_add_q(enc->time_base, AVRational{0, 1});
    // The expected duration is a hint to the muxer.
    if (AStream.st->duration <= 0 && ist && ist->st->duration > 0)
      AStream.st->duration = ff::av_rescale_q(ist->st->duration, ist->st->time_base, AStream.st->time_base);
  } else if (AStream.stream_copy) {
    // A stream that is neither encoded nor copied skips both branches and goes on with the
    // disposition.
    ret = InitOutputStreamStreamcopy(AStream, AError);
    if (ret < 0) return ret;
  }

  // Follows the encoder setup because that copies the input's disposition, on which an option
  // value with "+" or "-" builds.
  ret = ApplyDisposition(AStream);
  if (ret < 0) return ret;
  // The codec of a copied stream is known only now.
  ret = InitOutputBsfs(AStream);
  if (ret < 0) return ret;

  // Must be set before the call below, which looks at this stream as well and would otherwise keep
  // waiting for it.
  AStream.initialized = 1;
  return WriteHeaderIfReady(AStream.file_index);
}

// The sign of enc_timebase's numerator decides: positive is a time base to use as it stands,
// negative asks for the input stream's, and 0 means ADefault. A negative one without an input
// stream warns and also falls back to ADefault.
void TCustomFFmpeg::InitEncoderTimeBase(TOutputStream& AStream, AVRational ADefault) {
  AVCodecContext* enc = AStream.enc_ctx.get();
  if (AStream.enc_timebase.num > 0) {
    enc->time_base = AStream.enc_timebase;
    return;
  }
  if (AStream.enc_timebase.num < 0) {
    if (const TInputStream* ist = InputStreamOf(AStream)) {
      enc->time_base = ist->st->time_base;
      return;
    }
    ff::av_log(Foutput_files[AStream.file_index]->ctx.get(), AV_LOG_WARNING,
               "Input stream data not available, using default time base\n");
  }
  enc->time_base = ADefault;
}

void TCustomFFmpeg::SetEncoderId(TOutputFile& AFile, TOutputStream& AStream) {
  // A tag that is already there is kept.
  if (ff::av_dict_get(AStream.st->metadata, "encoder", nullptr, 0)) return;
  int formatFlags = 0;
  int codecFlags = AStream.enc_ctx->flags;
  // The flags are still text in the option dictionaries at this point, as neither the header nor
  // the encoder has consumed them. They are evaluated here just to learn whether bit-exact output
  // was asked for.
  if (const char* fflags = AFile.opts.Value("fflags")) {
    const AVOption* o = ff::av_opt_find(AFile.ctx.get(), "fflags", nullptr, 0, 0);
    if (!o) return;
    ff::av_opt_eval_flags(AFile.ctx.get(), o, fflags, &formatFlags);
  }
  if (const char* flags = AStream.encoder_opts.Value("flags")) {
    const AVOption* o = ff::av_opt_find(AStream.enc_ctx.get(), "flags", nullptr, 0, 0);
    if (!o) return;
    ff::av_opt_eval_flags(AStream.enc_ctx.get(), o, flags, &codecFlags);
  }
  std::string id;
  if (!(formatFlags & AVFMT_FLAG_BITEXACT) && !(codecFlags & AV_CODEC_FLAG_BITEXACT)) {
    // The ident of the library actually loaded, not of the headers.
    const unsigned v = ff::avcodec_version();
    // The version is packed with the minor and micro numbers in 8 bits each: 0x010203 gives
    // "Lavc1.2.3 ".
    id = Format("Lavc%u.%u.%u ", v >> 16, (v >> 8) & 0xff, v & 0xff);
  } else {
    // Bit-exact output must not change with the library's version, so the number is left out.
    id = "Lavc ";
  }
  id += AStream.enc->name;
  if (ff::av_dict_set(&AStream.st->metadata, "encoder", id.c_str(), AV_DICT_DONT_OVERWRITE) < 0)
    RaiseFatal("av_mamocz() failed");
}

// Takes the encoder's parameters from the filter sink, which therefore must be configured by now,
// and from the decoder where there is one. The encoder is not opened here; InitOutputStreamSteps
// does that afterwards.
int TCustomFFmpeg::InitOutputStreamEncode(TOutputStream& AStream, std::string& AError) {
  TInputStream* ist = InputStreamOf(AStream);
  AVCodecContext* enc = AStream.enc_ctx.get();
  AVCodecContext* dec = ist ? ist->dec_ctx.get() : nullptr;
  TOutputFile& of = *Foutput_files[AStream.file_index];
  AVFormatContext* oc = of.ctx.get();
  AVFilterContext* sink = AStream.filter ? AStream.filter->filter : nullptr;

  SetEncoderId(of, AStream);
  // Muxers take a rotation from the display matrix; the demuxers' "rotate"
  // tag must not leak into the output.
  ff::av_dict_set(&AStream.st->metadata, "rotate", nullptr, 0);

  if (ist) {
    AStream.st->disposition = ist->st->disposition;
    enc->chroma_sample_location = dec->chroma_sample_location;
  } else {
    // Without an input stream there is no disposition to copy. A sound or picture stream becomes
    // the default if it is the file's only one of its type; with two audio streams, neither is
    // marked here.
    bool sameTypeExists = false;
    for (unsigned j = 0; j < oc->nb_streams; ++j) {
      const AVStream* st = oc->streams[j];
      if (st != AStream.st && st->codecpar->codec_type == AStream.st->codecpar->codec_type) sameTypeExists = true;
    }
    const AVMediaType type = AStream.st->codecpar->codec_type;
    if (!sameTypeExists && (type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_VIDEO))
      AStream.st->disposition = AV_DISPOSITION_DEFAULT;
  }

  if (enc->codec_type == AVMEDIA_TYPE_VIDEO) {
    // The first rate found wins: the one already set, the sink's, the input's framerate, its
    // r_frame_rate, and at last 25 fps. The steps that need an input are skipped without one, so
    // the rate may then stay 0.
    if (!AStream.frame_rate.num && sink) AStream.frame_rate = ff::av_buffersink_get_frame_rate(sink);
    if (ist && !AStream.frame_rate.num) AStream.frame_rate = ist->framerate;
    if (ist && !AStream.frame_rate.num) AStream.frame_rate = ist->st->r_frame_rate;
    if (ist && !AStream.frame_rate.num) {
      AStream.frame_rate = AVRational{25, 1};
      CurrentLogger()->Log(this, llWarning,
                           "No information about the input framerate is available. Falling back to a default value "
                           "of 25fps for output stream #%d:%d. Use the -r option if you want a different framerate.",
                           AStream.file_index, AStream.index);
    }
    // Some encoders accept a fixed list of rates. With 30 as the nearest entry, 31 fps becomes 30,
    // unless force_fps keeps the rate as it is.
    if (AStream.enc->supported_framerates && !AStream.force_fps) {
      const int idx = ff::av_find_nearest_q_idx(AStream.frame_rate, AStream.enc->supported_framerates);
      AStream.frame_rate = AStream.enc->supported_framerates[idx];
    }
    // MPEG-4 part 2 limits numerator and denominator.
    if (enc->codec_id == AV_CODEC_ID_MPEG4)
      ff::av_reduce(&AStream.frame_rate.num, &AStream.frame_rate.den, AStream.frame_rate.num, AStream.frame_rate.den,
                    65535);
  }

  switch (enc->codec_type) {
    case AVMEDIA_TYPE_AUDIO: {
      enc->sample_fmt = static_cast<AVSampleFormat>(ff::av_buffersink_get_format(sink));
      // The depth is capped by what the sample format can hold: a 24-bit source encoded as 16-bit
      // samples counts as 16.
      if (dec)
        enc->bits_per_raw_sample =
            std::min(dec->bits_per_raw_sample, ff::av_get_bytes_per_sample(enc->sample_fmt) << 3);
      enc->sample_rate = ff::av_buffersink_get_sample_rate(sink);
      // The old layout may own memory, so it is released before the sink's is copied in.
      ff::av_channel_layout_uninit(&enc->ch_layout);
      const int ret = ff::av_buffersink_get_ch_layout(sink, &enc->ch_layout);
      if (ret < 0) return ret;
      // One tick is one sample, for example 1/48000 s at 48 kHz.
      InitEncoderTimeBase(AStream, AVRational{1, enc->sample_rate});
      break;
    }
    case AVMEDIA_TYPE_VIDEO: {
      InitEncoderTimeBase(AStream, av_inv_q(AStream.frame_rate));
      // A rate that stayed 0 has no usable inverse, so the sink's time base takes its place.
      if (!(enc->time_base.num && enc->time_base.den)) enc->time_base = ff::av_buffersink_get_time_base(sink);
      const int vsync = Fvideo_sync_method;
      // Below 0.001 means more than 1000 ticks a second. With constant frame rate output, each of
      // them could become a frame. It is a warning and changes nothing.
      if (av_q2d(enc->time_base) < 0.001 && vsync != kVsyncPassthrough &&
          (vsync == kVsyncCfr || vsync == kVsyncVscfr ||
           (vsync == kVsyncAuto && !(oc->oformat->flags & AVFMT_VARIABLE_FPS))))
        ff::av_log(oc, AV_LOG_WARNING,
                   "Frame rate very high for a muxer not efficiently supporting it.\nPlease consider specifying a "
                   "lower framerate, a different muxer or -vsync 2\n");
      enc->width = ff::av_buffersink_get_w(sink);
      enc->height = ff::av_buffersink_get_h(sink);
      // A wanted display aspect ratio is turned into the shape of a pixel: 16:9 at 720x576 is 16/9
      // * 576/720 = 64/45. Encoder and stream get the same value, since a muxer may read either
      // the stream's or the codec parameters' ratio.
      enc->sample_aspect_ratio = AStream.st->sample_aspect_ratio =
          AStream.frame_aspect_ratio.num ? ff::av_mul_q(AStream.frame_aspect_ratio, AVRational{enc->height, enc->width})
                                         : ff::av_buffersink_get_sample_aspect_ratio(sink);
      enc->pix_fmt = static_cast<AVPixelFormat>(ff::av_buffersink_get_format(sink));
      if (dec) {
        const AVPixFmtDescriptor* desc = ff::av_pix_fmt_desc_get(enc->pix_fmt);
        // The depth cannot exceed that of the encoder's format: a 10-bit source encoded to an
        // 8-bit format counts as 8. An unknown format gives 0.
        enc->bits_per_raw_sample = std::min(dec->bits_per_raw_sample, desc ? desc->comp[0].depth : 0);
        enc->field_order = dec->field_order;
      }
      enc->framerate = AStream.frame_rate;
      AStream.st->avg_frame_rate = AStream.frame_rate;
      // If the filters changed the size or format, or there is no decoder, the source's depth says
      // nothing about these pictures, and the configured value replaces it.
      if (!dec || enc->width != dec->width || enc->height != dec->height || enc->pix_fmt != dec->pix_fmt)
        enc->bits_per_raw_sample = Fframe_bits_per_raw_sample;

      const std::string& forced = AStream.forced_keyframes;
      if (!forced.empty()) {
        if (forced.compare(0, 5, "expr:") == 0) {
          AVExpr* expr = nullptr;
          // The text starts after the five characters of "expr:". Parsing it once here reports a
          // bad expression before the encoder is opened.
          const int ret = ff::av_expr_parse(&expr, forced.c_str() + 5, kForcedKeyframesConstNames, nullptr, nullptr,
                                            nullptr, nullptr, 0, nullptr);
          if (ret < 0) {
            AError = Format("Invalid force_key_frames expression \"%s\"", forced.c_str() + 5);
            CurrentLogger()->Log(this, llError, "%s", AError.c_str());
            return ret;
          }
          // The stream owns the parsed expression from here on, and an earlier one is released.
          AStream.forced_keyframes_pexpr.reset(expr);
          AStream.forced_keyframes_expr_const_values[FKF_N] = 0;
          AStream.forced_keyframes_expr_const_values[FKF_N_FORCED] = 0;
          // No key frame has been forced yet. NAN lets an expression recognise that with isnan(),
          // which a 0 would not, being a valid frame number and time.
          AStream.forced_keyframes_expr_const_values[FKF_PREV_FORCED_N] = NAN;
          AStream.forced_keyframes_expr_const_values[FKF_PREV_FORCED_T] = NAN;
        } else if (forced.compare(0, 6, "source") != 0) {
          // "source" is decided frame by frame; anything else is a list of
          // times.
          ParseForcedKeyFrames(AStream);
        }
      }
      break;
    }
    case AVMEDIA_TYPE_SUBTITLE:
      // Subtitle times are counted in microseconds.
      enc->time_base = AV_TIME_BASE_Q;
      // If no size was set, the input's is used, since bitmap subtitles are placed relative to a
      // picture of that size.
      if (!enc->width && ist) {
        enc->width = ist->st->codecpar->width;
        enc->height = ist->st->codecpar->height;
      }
      break;
    case AVMEDIA_TYPE_DATA:
      break;
    default:
      // Other types, such as attachments, have no encoder to set up and are refused.
      FLastErrMsg = "invalid codec_type of output stream";
      AError = FLastErrMsg;
      return -1;
  }
  // Packets from the encoder carry this unit, and WritePacket rescales from it to the stream's
  // time base.
  AStream.mux_timebase = enc->time_base;
  return 0;
}

// Turns a comma-separated list of times into sorted ticks of the encoder's time base, which must
// be set before the call. With 1/25, "0,5.5" gives 0 and 138, as 137.5 is rounded away from zero.
void TCustomFFmpeg::ParseForcedKeyFrames(TOutputStream& AStream) {
  const AVRational tb = AStream.enc_ctx->time_base;
  AVFormatContext* avf = Foutput_files[AStream.file_index]->ctx.get();
  // The 1 makes av_parse_time read a duration, such as "5.5" or "00:00:05.5", rather than a date.
  // Text that cannot be read ends the run.
  auto parseTime = [this](const std::string& AText) {
    int64_t us = 0;
    if (ff::av_parse_time(&us, AText.c_str(), 1) < 0)
      RaiseFatal("Invalid duration specification for force_key_frames: %s", AText.c_str());
    return us;
  };
  std::vector<int64_t> pts;
  const std::string& list = AStream.forced_keyframes;
  size_t begin = 0;
  while (true) {
    const size_t comma = list.find(',', begin);
    const std::string item = list.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
    if (item.compare(0, 8, "chapters") == 0) {
      // What follows the word is an offset for the chapter starts and may be negative. With
      // "chapters-0.1" and a time base of 1/25, the offset is -3 ticks, so a chapter at 60 s gives
      // 1500 - 3 = 1497.
      const int64_t offset = item.size() > 8 ? parseTime(item.substr(8)) : 0;
      const int64_t t = ff::av_rescale_q(offset, AV_TIME_BASE_Q, tb);
      // These are the output file's chapters, so they must have been added to it before the
      // encoder is set up.
      for (unsigned j = 0; j < avf->nb_chapters; ++j) {
        const AVChapter* c = avf->chapters[j];
        pts.push_back(ff::av_rescale_q(c->start, c->time_base, tb) + t);
      }
    } else {
      pts.push_back(ff::av_rescale_q(parseTime(item), AV_TIME_BASE_Q, tb));
    }
    // The item without a comma after it is the last one and has already been handled above.
    if (comma == std::string::npos) break;
    begin = comma + 1;
  }
  // The list may be written in any order and mixes chapters with plain times; sorting gives one
  // ascending sequence, which the index enters at its start.
  std::sort(pts.begin(), pts.end());
  AStream.forced_kf_pts = std::move(pts);
  AStream.forced_kf_count = static_cast<int>(AStream.forced_kf_pts.size());
  AStream.forced_kf_index = 0;
}

// Lets FFmpeg's option parser read the names, so that combinations with "+" and "-" work as in
// other flag options. An empty text keeps the disposition that the stream has.
int TCustomFFmpeg::ApplyDisposition(TOutputStream& AStream) {
  if (AStream.disposition.empty()) return 0;
  // The first entry is the option itself; the constants belong to it through the shared unit
  // "flags", by which the parser looks up the names. The entry with a null name ends the table. It
  // is static because the class below keeps a pointer to it.
  static const AVOption options[] = {
      {"disposition",
       nullptr,
       0,
       AV_OPT_TYPE_FLAGS,
       {.i64 = 0},
       static_cast<double>(INT64_MIN),
       static_cast<double>(INT64_MAX),
       0,
       "flags"},
      {"default", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = AV_DISPOSITION_DEFAULT}, 0, 0, 0, "flags"},
      {"dub", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = AV_DISPOSITION_DUB}, 0, 0, 0, "flags"},
      {"original", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = AV_DISPOSITION_ORIGINAL}, 0, 0, 0, "flags"},
      {"comment", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = AV_DISPOSITION_COMMENT}, 0, 0, 0, "flags"},
      {"lyrics", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = AV_DISPOSITION_LYRICS}, 0, 0, 0, "flags"},
      {"karaoke", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = AV_DISPOSITION_KARAOKE}, 0, 0, 0, "flags"},
      {"forced", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = AV_DISPOSITION_FORCED}, 0, 0, 0, "flags"},
      {"hearing_impaired", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = AV_DISPOSITION_HEARING_IMPAIRED}, 0, 0, 0, "flags"},
      {"visual_impaired", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = AV_DISPOSITION_VISUAL_IMPAIRED}, 0, 0, 0, "flags"},
      {"clean_effects", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = AV_DISPOSITION_CLEAN_EFFECTS}, 0, 0, 0, "flags"},
      {"attached_pic", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = AV_DISPOSITION_ATTACHED_PIC}, 0, 0, 0, "flags"},
      {"captions", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = AV_DISPOSITION_CAPTIONS}, 0, 0, 0, "flags"},
      {"descriptions", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = AV_DISPOSITION_DESCRIPTIONS}, 0, 0, 0, "flags"},
      {"dependent", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = AV_DISPOSITION_DEPENDENT}, 0, 0, 0, "flags"},
      {"metadata", nullptr, 0, AV_OPT_TYPE_CONST, {.i64 = AV_DISPOSITION_METADATA}, 0, 0, 0, "flags"},
      {nullptr, nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr},
  };
  static AVClass dispositionClass = [] {
    AVClass c{};
    c.class_name = "";
    c.option = options;
    c.version = LIBAVUTIL_VERSION_INT;
    return c;
  }();
  dispositionClass.item_name = ff::av_default_item_name;
  // The option functions expect an object whose first member points to its AVClass. A bare pointer
  // to the class, passed by address, is the smallest such object.
  const AVClass* object = &dispositionClass;
  // The result is written over the stream's flags: "forced" replaces them, while "+forced" is
  // added to those copied from the input.
  return ff::av_opt_eval_flags(&object, &options[0], AStream.disposition.c_str(), &AStream.st->disposition);
}

// Links the filters into a chain: the stream's parameters enter the first, the output of one
// describes the input of the next, and the last one's output goes back into the stream.
int TCustomFFmpeg::InitOutputBsfs(TOutputStream& AStream) {
  if (AStream.bsf_ctx.empty()) return 0;
  for (size_t i = 0; i < AStream.bsf_ctx.size(); ++i) {
    AVBSFContext* ctx = AStream.bsf_ctx[i].get();
    // The par_out of the previous filter is valid only after its av_bsf_init, so the filters must
    // be set up one by one from the front.
    int ret = ff::avcodec_parameters_copy(ctx->par_in, i ? AStream.bsf_ctx[i - 1]->par_out : AStream.st->codecpar);
    if (ret < 0) return ret;
    ctx->time_base_in = i ? AStream.bsf_ctx[i - 1]->time_base_out : AStream.st->time_base;
    ret = ff::av_bsf_init(ctx);
    if (ret < 0) {
      CurrentLogger()->Log(this, llError, "Error initializing bitstream filter: %s", ctx->filter->name);
      return ret;
    }
  }
  AVBSFContext* last = AStream.bsf_ctx.back().get();
  // The header is written from the stream's parameters and must describe the packets as they leave
  // the filters, for example with changed extradata.
  const int ret = ff::avcodec_parameters_copy(AStream.st->codecpar, last->par_out);
  if (ret < 0) return ret;
  AStream.st->time_base = last->time_base_out;
  return 0;
}

// Called as each stream becomes ready; the last one of the file triggers the header. It returns 0
// also while others are missing and when the header fails, so 0 does not mean that the header was
// written.
int TCustomFFmpeg::WriteHeaderIfReady(int AFileIndex) {
  TOutputFile& of = *Foutput_files[AFileIndex];
  AVFormatContext* oc = of.ctx.get();
  for (unsigned i = 0; i < oc->nb_streams; ++i)
    if (!Foutput_streams[of.ost_index + i]->initialized) return 0;

  // Lets a blocking write be broken off. It is set before the header, which is the first output
  // made through this context here.
  oc->interrupt_callback = FWriteCallback;
  FLastWrite = ff::av_gettime_relative();
  // The muxer may replace the streams' time bases in this call, which is why waiting packets are
  // queued as they came and rescaled only when they leave the queue.
  const int ret = ff::avformat_write_header(oc, of.opts.Address());
  if (ret < 0) {
    // The run goes on: the file's packets keep queueing, and the end of the
    // run reports that nothing was written into it.
    CurrentLogger()->Log(
        this, llError, "%s",
        ErrorText(Format("Could not write header for output file #%d (incorrect codec parameters ?)", AFileIndex), ret)
            .c_str());
    // The list is as long as the highest failed index requires: a failure of file 2 makes it at
    // least 3 long, and the entries added before it are false.
    if (FHeaderFailed.size() <= static_cast<size_t>(AFileIndex)) FHeaderFailed.resize(AFileIndex + 1);
    FHeaderFailed[AFileIndex] = true;
    return 0;
  }
  // Must be set before the queues are emptied: WritePacket would otherwise put each packet back
  // into the queue that is being read.
  of.header_written = 1;
  ff::av_dump_format(oc, AFileIndex, oc->url, 1);
  if (!Fsdp_filename.empty() || Fwant_sdp) PrintSdp();

  // The packets that waited for the header go out in their order.
  for (unsigned i = 0; i < oc->nb_streams; ++i) {
    TOutputStream& ost = *Foutput_streams[of.ost_index + i];
    AVFifo* queue = ost.muxing_queue.get();
    // Nothing written yet: the muxer's own time base serves best.
    if (!queue || !ff::av_fifo_can_read(queue)) ost.mux_timebase = ost.st->time_base;
    AVPacket* queued = nullptr;
    while (queue && ff::av_fifo_read(queue, &queued, 1) >= 0) {
      // Takes ownership of the queued packet, so it is freed after each pass, also when
      // WritePacket throws.
      TPacketPtr packet(queued);
      // The true marks packets that were counted when they were queued; counting them again would
      // use up max_frames too early.
      WritePacket(of, packet.get(), ost, true);
    }
  }
  return 0;
}

// Describes the RTP outputs together, so it waits until the headers of all files are written.
// WriteHeaderIfReady calls it after each header, and the calls that come too early return without
// effect.
void TCustomFFmpeg::PrintSdp() {
  for (auto& of : Foutput_files)
    if (!of->header_written) return;
  std::vector<AVFormatContext*> contexts;
  // Other formats have no place in the description; without an RTP output nothing is printed or
  // written.
  for (auto& of : Foutput_files)
    if (std::strcmp(of->ctx->oformat->name, "rtp") == 0) contexts.push_back(of->ctx.get());
  if (contexts.empty()) return;

  char sdp[16384] = "";
  ff::av_sdp_create(contexts.data(), static_cast<int>(contexts.size()), sdp, sizeof sdp);
  // Without a file name the description goes to the log, without the line ends and spaces at its
  // end.
  if (Fsdp_filename.empty()) {
    std::string text(sdp);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    CurrentLogger()->Log(this, llInfo, "SDP:\n%s", text.c_str());
    return;
  }
  AVIOContext* pb = nullptr;
  FLastWrite = ff::av_gettime_relative();
  // The callback is passed here as well, so that opening a slow target can be broken off like the
  // other writes.
  if (ff::avio_open2(&pb, Fsdp_filename.c_str(), AVIO_FLAG_WRITE, &FWriteCallback, nullptr) < 0) {
    CurrentLogger()->Log(this, llError, "Failed to open sdp file \"%s\"", Fsdp_filename.c_str());
    return;
  }
  const std::string text = std::string("SDP:\n") + sdp;
  ff::avio_write(pb, reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  ff::avio_closep(&pb);
  // An empty name marks the file as done; a later call would not write it again.
  Fsdp_filename.clear();
}
