// Creating an output stream: the part common to every media type (library
// stream, encoder choice, per-stream options, bit-stream filters, muxing
// queue) and the types without options of their own.
#include <cstring>

#include "foundation/logger/Logger.h"
#include "transcode/files/CustomFFmpegFiles.h"
#include "transcode/files/OpeningSupport.h"

namespace {
// Counted in packets here; NewOutputStream turns it into bytes before storing the limit.
constexpr int kMuxingQueueSize = 128;  // packets, unless "-max_muxing_queue_size"
}  // namespace

// Decides between copying and encoding from the media type that the caller has already stored in
// codecpar. When the stream is copied, ost.enc stays null, and later code tests that pointer
// rather than asking again.
int TCustomFFmpegFiles::ChooseEncoder(TFileOptions& o, AVFormatContext* s, TOutputStream& ost) {
  const AVMediaType type = ost.st->codecpar->codec_type;
  if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO && type != AVMEDIA_TYPE_SUBTITLE) {
    // No encoding for other media types.
    ost.stream_copy = 1;
    // Set by hand because this early return skips the assignment at the end of the method.
    ost.encoding_needed = 0;
    return 0;
  }
  const TSpecifierOpt* name = PerStreamValue(o.c, s, ost.st);
  if (!name) {
    // With no codec named, the muxer's default applies. The URL takes part because image muxers
    // derive the codec from the file extension. A guess of "none" finds no encoder and ends in the
    // same error.
    ost.st->codecpar->codec_id = ff::av_guess_codec(s->oformat, nullptr, s->url, nullptr, type);
    ost.enc = ff::avcodec_find_encoder(ost.st->codecpar->codec_id);
    if (!ost.enc) {
      CurrentLogger()->Log(this, llFatal,
                           "Automatic encoder selection failed for output stream #%d:%d. Default encoder for format %s "
                           "(codec %s) is probably disabled. Please choose an encoder manually.",
                           ost.file_index, ost.index, s->oformat->name,
                           ff::avcodec_get_name(ost.st->codecpar->codec_id));
      return AVERROR_ENCODER_NOT_FOUND;
    }
  } else if (name->str == "copy") {
    ost.stream_copy = 1;
  } else {
    // A named encoder settles the codec id, not the other way round, so the container's default
    // plays no part. The result is used without a null test.
    ost.enc = FindCodecOrDie(name->str, type, true);
    ost.st->codecpar->codec_id = ost.enc->id;
  }
  ost.encoding_needed = !ost.stream_copy;
  return 0;
}

// Appends the filters to ost.bsf_ctx in the order written, which is the order of the chain. The
// contexts are only allocated and given their options here, not initialised.
void TCustomFFmpegFiles::ParseBitstreamFilters(TOutputStream& ost, const std::string& ABsfs) {
  // "name[=options],name[=options]..."; options as "value:key=value..."
  // with the filter's first option as the shorthand.
  const char* rest = ABsfs.c_str();
  while (*rest) {
    // av_get_token stops at an unquoted comma without consuming it and returns allocated memory,
    // hence the owning pointer. An empty name, as in ",b", is refused.
    TAVMemoryPtr<char> token(ff::av_get_token(&rest, ","));
    if (!token || !*token) RaiseFatal("Failed to parse bitstream filters: %s", ABsfs.c_str());
    std::string bsf_name = token.get(), bsf_options;
    const size_t equals = bsf_name.find('=');
    // Only the first "=" separates the name: "f=level=4" gives "f" and "level=4". The options must
    // be copied out before the resize cuts them off.
    if (equals != std::string::npos) {
      bsf_options = bsf_name.substr(equals + 1);
      bsf_name.resize(equals);
    }
    const AVBitStreamFilter* filter = ff::av_bsf_get_by_name(bsf_name.c_str());
    if (!filter) RaiseFatal("Unknown bitstream filter %s", bsf_name.c_str());
    AVBSFContext* context = nullptr;
    if (ff::av_bsf_alloc(filter, &context) < 0) RaiseFatal("Error allocating a bitstream filter context");
    // The record takes ownership before the options are parsed, so a failure there does not leave
    // the context without an owner.
    ost.bsf_ctx.emplace_back(context);
    if (!bsf_options.empty() && filter->priv_class) {
      const AVOption* first = ff::av_opt_next(context->priv_data, nullptr);
      // A null-ended list of keys for values written without one. If the filter's first option is
      // "a", the text "5:b=2" sets a to 5 and b to 2.
      const char* shorthand[2] = {first ? first->name : nullptr, nullptr};
      if (ff::av_opt_set_from_string(context->priv_data, bsf_options.c_str(), shorthand, "=", ":") < 0)
        RaiseFatal("Error parsing options for bitstream filter %s", bsf_name.c_str());
    }
    // Steps over the comma. After "a," this reaches the end of the text, so a trailing comma is
    // accepted.
    if (*rest) rest++;
  }
}

// Builds the record that the creators for each media type then complete. Failures raise, so the
// result is not null. The pointer stays valid while Foutput_streams grows, because the vector
// holds owning pointers and not the records themselves.
TOutputStream* TCustomFFmpegFiles::NewOutputStream(TFileOptions& o, AVFormatContext* oc, AVMediaType AType,
                                                   int ASourceIndex) {
  AVStream* st = ff::avformat_new_stream(oc, nullptr);
  if (!st) RaiseFatal("Could not alloc stream.");
  const int idx = static_cast<int>(oc->nb_streams) - 1;
  // The map is indexed by output stream; streams past its end keep the id they have.
  if (static_cast<size_t>(idx) < o.streamid_map.size()) st->id = o.streamid_map[idx];

  Foutput_streams.push_back(std::make_unique<TOutputStream>());
  TOutputStream& ost = *Foutput_streams.back();
  // The file's own record must already be the last one in Foutput_files, otherwise the stream is
  // attributed to the wrong file.
  ost.file_index = static_cast<int>(Foutput_files.size()) - 1;
  ost.index = idx;
  ost.st = st;
  // Must come before ChooseEncoder, which reads the type, and before the option lookups, since a
  // specifier may select by media type.
  st->codecpar->codec_type = AType;

  if (ChooseEncoder(o, oc, ost) < 0)
    RaiseFatal("Error selecting an encoder for stream %d:%d", ost.file_index, ost.index);

  // Allocated for copied streams too, with a null codec, because the flags, tag and quality below
  // are written into it regardless.
  ost.enc_ctx.reset(ff::avcodec_alloc_context3(ost.enc));
  if (!ost.enc_ctx) RaiseFatal("Error allocating the encoding context.");
  ost.enc_ctx->codec_type = AType;
  ost.ref_par.reset(ff::avcodec_parameters_alloc());
  if (!ost.ref_par) RaiseFatal("Error allocating the encoding parameters.");

  ost.encoder_opts = FilterCodecOpts(o.g->codec_opts, ost.enc ? ost.enc->id : AV_CODEC_ID_NONE, oc, st, ost.enc);

  if (o.bitexact) ost.enc_ctx->flags |= AV_CODEC_FLAG_BITEXACT;

  if (const TSpecifierOpt* v = PerStreamValue(o.time_base, oc, st)) {
    AVRational q;
    // av_parse_ratio accepts zero, negative and infinite ratios as valid, so the sign of both
    // parts is tested here.
    if (ff::av_parse_ratio(&q, v->str.c_str(), INT32_MAX, 0, nullptr) < 0 || q.num <= 0 || q.den <= 0)
      RaiseFatal("Invalid time base: %s", v->str.c_str());
    st->time_base = q;
  }
  if (const TSpecifierOpt* v = PerStreamValue(o.enc_time_base, oc, st)) {
    // 0 and -1 are the special values "from the rate" and "from the source".
    AVRational q;
    // Only the denominator is tested, so that "0" and "-1" get through as 0/1 and -1/1.
    if (ff::av_parse_ratio(&q, v->str.c_str(), INT32_MAX, 0, nullptr) < 0 || q.den <= 0)
      RaiseFatal("Invalid time base: %s", v->str.c_str());
    ost.enc_timebase = q;
  }

  ost.max_frames = INT64_MAX;
  if (const TSpecifierOpt* v = PerStreamValue(o.frames, oc, st)) ost.max_frames = v->i64;
  for (const TSpecifierOpt& entry : o.frames)
    if (entry.specifier.empty() && AType != AVMEDIA_TYPE_VIDEO) {
      // One warning is enough, however many such entries there are. It changes nothing: a limit
      // that matched has already been stored.
      CurrentLogger()->Log(this, llWarning,
                           "Applying unspecific -frames to non video streams, maybe you meant -vframes ?");
      break;
    }

  ost.copy_prior_start = -1;
  if (const TSpecifierOpt* v = PerStreamValue(o.copypriorss, oc, st)) ost.copy_prior_start = v->i;

  if (const TSpecifierOpt* v = PerStreamValue(o.bsf, oc, st)) ParseBitstreamFilters(ost, v->str);

  if (const TSpecifierOpt* v = PerStreamValue(o.tag, oc, st))
    st->codecpar->codec_tag = ost.enc_ctx->codec_tag = CodecTagFromText(v->str);

  // A negative value leaves the encoder's own rate control in place.
  if (const TSpecifierOpt* v = PerStreamValue(o.q, oc, st))
    if (v->dbl >= 0) {
      ost.enc_ctx->flags |= AV_CODEC_FLAG_QSCALE;
      // The encoder expects lambda units, and FF_QP2LAMBDA is 118: "-q 2.5" becomes 295.
      ost.enc_ctx->global_quality = static_cast<int>(FF_QP2LAMBDA * v->dbl);
    }

  if (const TSpecifierOpt* v = PerStreamValue(o.disposition, oc, st)) ost.disposition = v->str;

  int queue_packets = kMuxingQueueSize;
  if (const TSpecifierOpt* v = PerStreamValue(o.max_muxing_queue_size, oc, st)) queue_packets = v->i;
  // In bytes of packet records; a count past what an int holds is clamped.
  const int64_t queue_bytes = static_cast<int64_t>(queue_packets) * static_cast<int64_t>(sizeof(AVPacket));
  // The product is formed in 64 bits, so no int count can overflow it. A negative count ends as a
  // limit of 0.
  ost.max_muxing_queue_size = static_cast<int>(std::min<int64_t>(std::max<int64_t>(queue_bytes, 0), INT32_MAX));

  // Such formats keep codec headers in the file header instead of the packets. The encoder has to
  // know before it is opened.
  if (oc->oformat->flags & AVFMT_GLOBALHEADER) ost.enc_ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

  ost.sws_dict.Merge(o.g->sws_dict);
  ost.swr_opts.Merge(o.g->swr_opts);
  // There is no 24-bit sample format in the library; such samples travel in 32 bits, and the
  // resampler is told how many of them count.
  if (ost.enc && ff::av_get_exact_bits_per_sample(ost.enc->id) == 24) ost.swr_opts.Set("output_sample_bits", "24");
  ost.resample_opts.Merge(o.g->resample_opts);

  ost.source_index = ASourceIndex;
  // A source of -1 means that no input stream feeds this one directly. Otherwise the input is
  // marked as used and the demuxer gets the user's discard level for it. The source is also the
  // default for synchronisation, which MapStreams may replace.
  if (ASourceIndex >= 0) {
    TInputStream& ist = *Finput_streams[ASourceIndex];
    ost.sync_ist = &ist;
    ist.discard = 0;
    ist.st->discard = static_cast<AVDiscard>(ist.user_set_discard);
  }
  ost.last_mux_dts = AV_NOPTS_VALUE;

  // Room for 8 packet pointers. With flags of 0 the queue does not grow by itself; whoever fills
  // it has to enlarge it.
  ost.muxing_queue.reset(ff::av_fifo_alloc2(8, sizeof(AVPacket*), 0));
  if (!ost.muxing_queue) RaiseFatal("Failed to malloc ost.muxing_queue.");
  return &ost;
}

TOutputStream* TCustomFFmpegFiles::NewDataStream(TFileOptions& o, AVFormatContext* oc, int ASourceIndex) {
  TOutputStream* ost = NewOutputStream(o, oc, AVMEDIA_TYPE_DATA, ASourceIndex);
  // ChooseEncoder already forces copying for this type, so this guards that agreement.
  if (!ost->stream_copy) RaiseFatal("Data stream encoding not supported yet (only streamcopy)");
  return ost;
}

TOutputStream* TCustomFFmpegFiles::NewUnknownStream(TFileOptions& o, AVFormatContext* oc, int ASourceIndex) {
  TOutputStream* ost = NewOutputStream(o, oc, AVMEDIA_TYPE_UNKNOWN, ASourceIndex);
  if (!ost->stream_copy) RaiseFatal("Unknown stream encoding not supported yet (only streamcopy)");
  return ost;
}

TOutputStream* TCustomFFmpegFiles::NewAttachmentStream(TFileOptions& o, AVFormatContext* oc, int ASourceIndex) {
  TOutputStream* ost = NewOutputStream(o, oc, AVMEDIA_TYPE_ATTACHMENT, ASourceIndex);
  ost->stream_copy = 1;
  // Equals ENCODER_FINISHED: the stream counts as ended from the start, so no packets are awaited
  // from it.
  ost->finished = 1;
  return ost;
}

TOutputStream* TCustomFFmpegFiles::NewSubtitleStream(TFileOptions& o, AVFormatContext* oc, int ASourceIndex) {
  TOutputStream* ost = NewOutputStream(o, oc, AVMEDIA_TYPE_SUBTITLE, ASourceIndex);
  if (const TSpecifierOpt* v = PerStreamValue(o.copyinkf, oc, ost->st)) ost->copy_initial_nonkeyframes = v->i;
  // The size goes into the encoder's context, so it matters only when encoding. Both "720x576" and
  // names such as "pal" are understood.
  if (!ost->stream_copy)
    if (const TSpecifierOpt* v = PerStreamValue(o.s, oc, ost->st))
      if (ff::av_parse_video_size(&ost->enc_ctx->width, &ost->enc_ctx->height, v->str.c_str()) < 0)
        RaiseFatal("Invalid frame size: %s.", v->str.c_str());
  return ost;
}
