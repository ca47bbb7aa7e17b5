// The input stream records of an opened file: per-stream options, the
// decoder choice and its context, and a guessed channel layout.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "foundation/Format.h"
#include "foundation/logger/Logger.h"
#include "transcode/files/CustomFFmpegFiles.h"
#include "transcode/files/OpeningSupport.h"

namespace {

// A codec tag given as a number, or as up to four characters.
uint32_t ParseCodecTag(const std::string& AText) {
  char* next = nullptr;
  // Base 0 lets strtol take decimal, 0x hexadecimal or octal. "0x31637661" and "avc1" give the
  // same tag, since MKTAG puts the first character in the lowest byte.
  const uint32_t tag = static_cast<uint32_t>(std::strtol(AText.c_str(), &next, 0));
  // The number counts only if it uses up the whole text: "264x" stops at the x and is read as four
  // characters instead.
  if (next && !*next && !AText.empty()) return tag;
  uint8_t chars[4] = {0, 0, 0, 0};
  // Longer text is cut after four characters and shorter text keeps zero bytes at the end, so "ab"
  // becomes 0x6261.
  std::memcpy(chars, AText.data(), std::min<size_t>(4, AText.size()));
  return MKTAG(chars[0], chars[1], chars[2], chars[3]);
}

}  // namespace

uint32_t CodecTagFromText(const std::string& AText) { return ParseCodecTag(AText); }

// Resolves a name in two steps, first as a coder and then as a codec, and checks the media type
// last, so both routes pass the same check. The result is never null: the code after each
// RaiseFatal relies on that call not returning.
const AVCodec* TCustomFFmpegFiles::FindCodecOrDie(const std::string& AName, AVMediaType AType, bool AEncoder) {
  const char* kind = AEncoder ? "encoder" : "decoder";
  const AVCodec* codec =
      AEncoder ? ff::avcodec_find_encoder_by_name(AName.c_str()) : ff::avcodec_find_decoder_by_name(AName.c_str());
  if (!codec) {
    // A codec name ("h264") stands for its default coder.
    if (const AVCodecDescriptor* desc = ff::avcodec_descriptor_get_by_name(AName.c_str())) {
      // Still null when the codec is known but the library was built without a coder for it; the
      // check below then reports the name as unknown.
      codec = AEncoder ? ff::avcodec_find_encoder(desc->id) : ff::avcodec_find_decoder(desc->id);
      if (codec)
        CurrentLogger()->Log(this, llVerbose, "Matched %s \"%s\" for codec \"%s\".", kind, codec->name, desc->name);
    }
  }
  if (!codec) RaiseFatal("Unknown %s \"%s\"", kind, AName.c_str());
  if (codec->type != AType) RaiseFatal("Invalid %s type \"%s\"", kind, AName.c_str());
  return codec;
}

// OpenInputFile calls this before probing and ignores the result, wanting only the codec id it
// writes; AddInputStreams calls it again for the decoder itself.
const AVCodec* TCustomFFmpegFiles::ChooseDecoder(TFileOptions& o, AVFormatContext* s, AVStream* st) {
  if (const TSpecifierOpt* name = PerStreamValue(o.c, s, st)) {
    const AVCodec* codec = FindCodecOrDie(name->str, st->codecpar->codec_type, false);
    // A forced decoder overrides the id the demuxer found, so that option filtering and the
    // decoder context, which both read these parameters, agree with the decoder.
    st->codecpar->codec_id = codec->id;
    return codec;
  }
  // Null is a valid answer here: a stream without a decoder still gets its record.
  return ff::avcodec_find_decoder(st->codecpar->codec_id);
}

// Works on the decoder context, so it must run after the stream parameters have been copied there
// and after guess_layout_max has been set.
void TCustomFFmpegFiles::GuessInputChannelLayout(TInputStream& ist) {
  AVCodecContext* dec = ist.dec_ctx.get();
  if (dec->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) return;
  const int channels = dec->ch_layout.nb_channels;
  // With guess_layout_max at 2, mono and stereo are guessed while a six-channel stream keeps its
  // unspecified layout.
  if (channels <= 0 || channels > ist.guess_layout_max) return;
  AVChannelLayout guessed{};
  ff::av_channel_layout_default(&guessed, channels);
  if (guessed.order == AV_CHANNEL_ORDER_UNSPEC) return;  // no layout known for that count
  ff::av_channel_layout_uninit(&dec->ch_layout);
  dec->ch_layout = guessed;
  char name[256] = {0};
  ff::av_channel_layout_describe(&dec->ch_layout, name, sizeof name);
  CurrentLogger()->Log(this, llWarning, "Guessed Channel Layout for Input Stream #%d.%d : %s", ist.file_index,
                       ist.st->index, name);
}

void TCustomFFmpegFiles::AddInputStreams(TFileOptions& o, AVFormatContext* ic) {
  // OpenInputFile appends the file record only after this call, so the present size is the index
  // that file will get.
  const int file_index = static_cast<int>(Finput_files.size());
  // Kept in a variable because the option look-up below takes the address of a class pointer as
  // its fake object.
  const AVClass* codec_class = ff::avcodec_get_class();
  for (unsigned i = 0; i < ic->nb_streams; i++) {
    AVStream* st = ic->streams[i];
    AVCodecParameters* par = st->codecpar;
    // The record goes into the list before it is filled. If a later step raises, the rollback in
    // OpenInputFile cuts the list back to its former length.
    Finput_streams.push_back(std::make_unique<TInputStream>());
    TInputStream& ist = *Finput_streams.back();
    ist.st = st;
    ist.file_index = file_index;
    // Nothing is read from the stream until an output uses it.
    ist.discard = 1;
    st->discard = AVDISCARD_ALL;

    if (const TSpecifierOpt* v = PerStreamValue(o.itsscale, ic, st)) ist.ts_scale = v->dbl;
    if (const TSpecifierOpt* v = PerStreamValue(o.autorotate, ic, st)) ist.autorotate = v->i;
    // Has to precede the copy into the decoder context below, which takes the tag from these
    // parameters.
    if (const TSpecifierOpt* v = PerStreamValue(o.tag, ic, st)) par->codec_tag = ParseCodecTag(v->str);

    ist.dec = ChooseDecoder(o, ic, st);
    // Must follow ChooseDecoder, which may have just changed par->codec_id.
    ist.decoder_opts = FilterCodecOpts(o.g->codec_opts, par->codec_id, ic, st, ist.dec);

    if (const TSpecifierOpt* v = PerStreamValue(o.reinit_filter, ic, st)) ist.reinit_filters = v->i;

    // The type-wide switches are applied first and the per-stream discard option after them, so an
    // explicit value replaces what -vn, -an, -sn or -dn chose.
    ist.user_set_discard = AVDISCARD_NONE;
    const AVMediaType type = par->codec_type;
    if ((o.vn && type == AVMEDIA_TYPE_VIDEO) || (o.an && type == AVMEDIA_TYPE_AUDIO) ||
        (o.sn && type == AVMEDIA_TYPE_SUBTITLE) || (o.dn && type == AVMEDIA_TYPE_DATA))
      ist.user_set_discard = AVDISCARD_ALL;
    if (const TSpecifierOpt* v = PerStreamValue(o.discard, ic, st)) {
      // Values as the decoder option "skip_frame" takes them.
      const AVOption* discard_opt = ff::av_opt_find(&codec_class, "skip_frame", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
      if (!discard_opt || ff::av_opt_eval_int(&codec_class, discard_opt, v->str.c_str(), &ist.user_set_discard) < 0)
        RaiseFatal("Error parsing discard %s.", v->str.c_str());
    }

    ist.filter_in_rescale_delta_last = AV_NOPTS_VALUE;

    // ist.dec may be null; the context is then allocated without defaults specific to a codec.
    ist.dec_ctx.reset(ff::avcodec_alloc_context3(ist.dec));
    if (!ist.dec_ctx) RaiseFatal("Error allocating the decoder context.");
    if (ff::avcodec_parameters_to_context(ist.dec_ctx.get(), par) < 0)
      RaiseFatal("Error initializing the decoder context.");
    if (o.bitexact) ist.dec_ctx->flags |= AV_CODEC_FLAG_BITEXACT;

    switch (type) {
      case AVMEDIA_TYPE_VIDEO: {
        if (!ist.dec) ist.dec = ff::avcodec_find_decoder(par->codec_id);
        // Probing no longer fills the decoder's frame rate.
        ist.dec_ctx->framerate = st->avg_frame_rate;
        // A forced rate such as "25" or "30000/1001" is kept apart in ist.framerate and leaves the
        // average rate in the decoder context alone.
        if (const TSpecifierOpt* v = PerStreamValue(o.r, ic, st))
          if (ff::av_parse_video_rate(&ist.framerate, v->str.c_str()) < 0)
            RaiseFatal("Error parsing framerate %s.", v->str.c_str());
        if (const TSpecifierOpt* v = PerStreamValue(o.top, ic, st)) ist.top_field_first = v->i;

        if (const TSpecifierOpt* v = PerStreamValue(o.hwaccel, ic, st)) {
          const std::string& name = v->str;
          if (name == "none") {
            // The ids are 0 for none, 1 for auto and 2 for a named method. HWDeviceSetupForDecode
            // depends on that order: it returns silently up to 1 and logs a warning above it.
            ist.hwaccel_id = 0;
          } else if (name == "auto") {
            ist.hwaccel_id = 1;
          } else {
            const AVHWDeviceType device_type = ff::av_hwdevice_find_type_by_name(name.c_str());
            if (device_type == AV_HWDEVICE_TYPE_NONE) {
              std::string names;
              // AV_HWDEVICE_TYPE_NONE both starts the iteration and marks its end.
              for (AVHWDeviceType t = ff::av_hwdevice_iterate_types(AV_HWDEVICE_TYPE_NONE); t != AV_HWDEVICE_TYPE_NONE;
                   t = ff::av_hwdevice_iterate_types(t))
                names += std::string(names.empty() ? "" : " ") + ff::av_hwdevice_get_type_name(t);
              RaiseFatal(Format("Unrecognized hwaccel: %s.", name.c_str()) + "\r\nSupported hwaccels: " + names);
            }
            ist.hwaccel_id = 2;
            ist.hwaccel_device_type = device_type;
          }
        }
        if (const TSpecifierOpt* v = PerStreamValue(o.hwaccel_device, ic, st)) ist.hwaccel_device = v->str;
        if (const TSpecifierOpt* v = PerStreamValue(o.hwaccel_output_format, ic, st)) {
          ist.hwaccel_output_format = ff::av_get_pix_fmt(v->str.c_str());
          if (ist.hwaccel_output_format == AV_PIX_FMT_NONE)
            RaiseFatal("Unrecognised hwaccel output format: %s", v->str.c_str());
        }
        ist.hwaccel_pix_fmt = AV_PIX_FMT_NONE;
        break;
      }
      case AVMEDIA_TYPE_AUDIO:
        if (const TSpecifierOpt* v = PerStreamValue(o.guess_layout_max, ic, st)) ist.guess_layout_max = v->i;
        GuessInputChannelLayout(ist);
        break;
      case AVMEDIA_TYPE_SUBTITLE:
        if (!ist.dec) ist.dec = ff::avcodec_find_decoder(par->codec_id);
        if (const TSpecifierOpt* v = PerStreamValue(o.fix_sub_duration, ic, st)) ist.fix_sub_duration = v->i;
        // The size is written straight into the decoder context, from where the copy at the end of
        // the loop carries it to the stream parameters.
        if (const TSpecifierOpt* v = PerStreamValue(o.canvas_size, ic, st))
          if (ff::av_parse_video_size(&ist.dec_ctx->width, &ist.dec_ctx->height, v->str.c_str()) < 0)
            RaiseFatal("Invalid canvas size: %s.", v->str.c_str());
        break;
      case AVMEDIA_TYPE_DATA:
      case AVMEDIA_TYPE_ATTACHMENT:
      case AVMEDIA_TYPE_UNKNOWN:
        break;
      default:
        RaiseFatal("Never occur");
    }

    // Copies the context back so that the stream parameters also show what was changed only there,
    // such as a guessed channel layout or a canvas size.
    if (ff::avcodec_parameters_from_context(par, ist.dec_ctx.get()) < 0)
      RaiseFatal("Error initializing the decoder context.");
  }
}
