// The filters a configured graph gets around the user's description: the
// buffer sources and sinks with their argument strings, rotation,
// deinterlacing, trimming, sync and volume on the input side, scaling,
// format and channel restrictions and padding on the output side. Their
// names and arguments show in graph descriptions and logs.
#include <cinttypes>
#include <cmath>

#include "foundation/Format.h"
#include "foundation/logger/Logger.h"
#include "transcode/files/CustomFFmpegFiles.h"

namespace {

// The display rotation of a stream in degrees clockwise, within [0, 360).
double StreamRotation(AVStream* st) {
  const uint8_t* matrix = ff::av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
  // The library reports counterclockwise degrees, hence the minus sign. A stream without a matrix
  // counts as unrotated.
  double theta = matrix ? -ff::av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix)) : 0;
  // Folds the angle into one turn: -90 becomes 270. The extra 0.9 degrees make values just under a
  // full turn wrap as well, so 359.5 becomes -0.5 and passes for no rotation in the caller's
  // tolerance tests.
  theta -= 360 * std::floor(theta / 360 + 0.9 / 360);
  return theta;
}

// The JPEG-range formats that MJPEG encoders also take when compliance is
// not strict.
const AVPixelFormat* UnofficialPixFmts(AVCodecID ACodecId, const AVPixelFormat* ADefault) {
  // These lists are static because the caller keeps the pointer, and each ends in AV_PIX_FMT_NONE
  // because the readers look for that end mark rather than a length.
  static const AVPixelFormat mjpeg[] = {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUVJ444P,
                                        AV_PIX_FMT_YUV420P,  AV_PIX_FMT_YUV422P,  AV_PIX_FMT_YUV444P,
                                        AV_PIX_FMT_NONE};
  static const AVPixelFormat ljpeg[] = {
      AV_PIX_FMT_BGR24,    AV_PIX_FMT_BGRA,    AV_PIX_FMT_BGR0,    AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUVJ444P,
      AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV444P, AV_PIX_FMT_YUV422P,  AV_PIX_FMT_NONE};
  if (ACodecId == AV_CODEC_ID_MJPEG) return mjpeg;
  if (ACodecId == AV_CODEC_ID_LJPEG) return ljpeg;
  return ADefault;
}

}  // namespace

// Last step of both input chains: limits the input to its requested section and connects the chain
// to the open pad of the user's description.
int TCustomFFmpegFiles::TrimAndLink(const TInputFile& AFile, AVFilterContext* ALastFilter, int APadIdx,
                                    AVFilterInOut* AIn, const std::string& ATrimName) {
  // With copied time stamps the input's own start stays in them.
  int64_t tsoffset = 0;
  if (Fcopy_ts) {
    // With a requested start of 10 s and a container that begins at 1.4 s, the offset is 11400000
    // microseconds, or 10000000 when Fstart_at_zero is set. Without copied time stamps it stays 0.
    tsoffset = AFile.start_time == AV_NOPTS_VALUE ? 0 : AFile.start_time;
    if (!Fstart_at_zero && AFile.ctx->start_time != AV_NOPTS_VALUE) tsoffset += AFile.ctx->start_time;
  }
  // A start is passed only for an accurate seek, where frames before the requested point must be
  // dropped. Otherwise the trim gets no start, and the recording time alone can still limit the
  // input.
  const int ret = InsertTrim(AFile.start_time == AV_NOPTS_VALUE || !AFile.accurate_seek ? AV_NOPTS_VALUE : tsoffset,
                             AFile.recording_time, ALastFilter, APadIdx, ATrimName);
  if (ret < 0) return ret;
  // Pad 0 is right with or without a trim: the callers start at pad 0 of the source, and each
  // inserted filter continues from its own pad 0.
  return ff::avfilter_link(ALastFilter, 0, AIn->filter_ctx, AIn->pad_idx);
}

// Appends one filter to the end of a chain. ALastFilter and APadIdx are both input and result:
// they move on to the new filter only after it is linked, so calls can follow one another
// directly. The library graph owns the new filter, also when linking fails.
int TCustomFFmpegFiles::InsertFilter(AVFilterContext*& ALastFilter, int& APadIdx, const char* AFilterName,
                                     const char* AArgs, const std::string& AInstanceName) {
  AVFilterContext* ctx = nullptr;
  int ret = ff::avfilter_graph_create_filter(&ctx, ff::avfilter_get_by_name(AFilterName), AInstanceName.c_str(), AArgs,
                                             nullptr, ALastFilter->graph);
  if (ret < 0) return ret;
  if ((ret = ff::avfilter_link(ALastFilter, APadIdx, ctx, 0)) < 0) return ret;
  ALastFilter = ctx;
  APadIdx = 0;
  return 0;
}

// Appends a trim filter and moves the chain's end like InsertFilter. INT64_MAX means no duration
// limit and AV_NOPTS_VALUE no start; with both, the chain stays as it is and the call succeeds.
int TCustomFFmpegFiles::InsertTrim(int64_t AStartTime, int64_t ADuration, AVFilterContext*& ALastFilter, int& APadIdx,
                                   const std::string& AFilterName) {
  if (ADuration == INT64_MAX && AStartTime == AV_NOPTS_VALUE) return 0;
  const AVMediaType type = ff::avfilter_pad_get_type(ALastFilter->output_pads, APadIdx);
  const char* name = type == AVMEDIA_TYPE_VIDEO ? "trim" : "atrim";
  const AVFilter* trim = ff::avfilter_get_by_name(name);
  // A library built without the filter is not an error: the output is produced, but without the
  // limit.
  if (!trim) {
    CurrentLogger()->Log(this, llWarning, "%s filter not present, cannot limit recording time.\n", name);
    return 0;
  }
  // Allocated without initialization, because the options below have to be in place before
  // avfilter_init_str runs.
  AVFilterContext* ctx = ff::avfilter_graph_alloc_filter(ALastFilter->graph, trim, AFilterName.c_str());
  if (!ctx) return AVERROR(ENOMEM);
  int ret = 0;
  // These option names take whole microseconds, so no time string has to be formatted. The search
  // flag is needed because the options belong to the filter's private data, not to the context
  // itself.
  if (ADuration != INT64_MAX) ret = ff::av_opt_set_int(ctx, "durationi", ADuration, AV_OPT_SEARCH_CHILDREN);
  if (ret >= 0 && AStartTime != AV_NOPTS_VALUE)
    ret = ff::av_opt_set_int(ctx, "starti", AStartTime, AV_OPT_SEARCH_CHILDREN);
  if (ret < 0) {
    CurrentLogger()->Log(this, llError, "Error configuring the %s filter\n", name);
    return ret;
  }
  if ((ret = ff::avfilter_init_str(ctx, nullptr)) < 0) return ret;
  if ((ret = ff::avfilter_link(ALastFilter, APadIdx, ctx, 0)) < 0) return ret;
  ALastFilter = ctx;
  APadIdx = 0;
  return 0;
}

// Sets up a subtitle stream to act as a video input. It supplies the size and pixel format that
// decoded video frames would otherwise provide, so it must run before the buffer source's
// arguments are built.
int TCustomFFmpegFiles::Sub2VideoPrepare(TInputStream& ist, TInputFilter& AFilter) {
  // The canvas: the stream's "-canvas_size" (in the decoder's size), else
  // the largest video of its file, else a PAL frame.
  int w = ist.dec_ctx->width, h = ist.dec_ctx->height;
  if (!(w && h)) {
    AVFormatContext* avf = Finput_files[ist.file_index]->ctx.get();
    for (unsigned i = 0; i < avf->nb_streams; i++)
      if (avf->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
        // Width and height are maximized separately: videos of 1920x800 and 1280x1080 give a
        // 1920x1080 canvas, large enough for either.
        w = std::max(w, avf->streams[i]->codecpar->width);
        h = std::max(h, avf->streams[i]->codecpar->height);
      }
    // Reached with a zero size when the file has no video stream, or none with a known size.
    if (!(w && h)) {
      w = std::max(w, 720);
      h = std::max(h, 576);
    }
    CurrentLogger()->Log(this, llInfo, "sub2video: using %dx%d canvas\n", w, h);
  }
  // The same size goes to the stream, for drawing, and to the filter, for the buffer source, so
  // that the pictures match what the graph was told.
  ist.sub2video.w = AFilter.width = w;
  ist.sub2video.h = AFilter.height = h;
  // Subtitles are drawn into 32-bit pictures.
  AFilter.format = AV_PIX_FMT_RGB32;
  ist.sub2video.frame.reset(ff::av_frame_alloc());
  if (!ist.sub2video.frame) return AVERROR(ENOMEM);
  // The lowest possible value stands for "no picture yet", as 0 would be an ordinary time stamp.
  ist.sub2video.last_pts = INT64_MIN;
  ist.sub2video.end_pts = INT64_MIN;
  ist.sub2video.initialize = 1;
  return 0;
}

// Builds the chain from the buffer source through rotation and deinterlacing to the trim, then
// links it to AIn. AFilter must already hold the frame parameters, except for subtitles, which get
// theirs here. On failure the partly built chain stays in the library graph.
int TCustomFFmpegFiles::ConfigureInputVideoFilter(TFilterGraph& AGraph, TInputFilter& AFilter, AVFilterInOut* AIn) {
  TInputStream& ist = *AFilter.ist;
  const TInputFile& f = *Finput_files[ist.file_index];
  if (ist.dec_ctx->codec_type == AVMEDIA_TYPE_AUDIO)
    return Fail(AVERROR(EINVAL), llError, "Cannot connect video filter to audio input");

  // A forced frame rate also sets the time base, as its inverse: 25/1 gives 1/25, one tick per
  // frame. Otherwise the stream's own time base is kept.
  const AVRational tb = ist.framerate.num ? AVRational{ist.framerate.den, ist.framerate.num} : ist.st->time_base;
  AVRational fr = ist.framerate;
  // The guess only fills the frame_rate argument. It does not change the time base chosen above.
  if (!fr.num) fr = ff::av_guess_frame_rate(f.ctx.get(), ist.st, nullptr);
  int ret;
  if (ist.dec_ctx->codec_type == AVMEDIA_TYPE_SUBTITLE && (ret = Sub2VideoPrepare(ist, AFilter)) < 0) return ret;

  AVRational sar = AFilter.sample_aspect_ratio;
  // A zero denominator is not a valid ratio; 0/1 is the library's way of saying that the aspect is
  // unknown.
  if (!sar.den) sar = AVRational{0, 1};
  // No "sws_param": the buffer source of these libraries ignores it and
  // warns on every configuration; the graph's scaler options apply instead.
  std::string args = Format("video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d", AFilter.width,
                            AFilter.height, AFilter.format, tb.num, tb.den, sar.num, sar.den);
  // An unknown rate is left out rather than passed as 0/0.
  if (fr.num && fr.den) args += Format(":frame_rate=%d/%d", fr.num, fr.den);
  const std::string name = Format("graph %d input from stream %d:%d", AGraph.index, ist.file_index, ist.st->index);
  if ((ret = ff::avfilter_graph_create_filter(&AFilter.filter, ff::avfilter_get_by_name("buffer"), name.c_str(),
                                              args.c_str(), nullptr, AGraph.graph.get())) < 0)
    return ret;
  TAVMemoryPtr<AVBufferSrcParameters> par(ff::av_buffersrc_parameters_alloc());
  if (!par) return AVERROR(ENOMEM);
  // AV_PIX_FMT_NONE tells the call to keep the pixel format from the argument string. The call is
  // there for the hardware frames context, which a string can't carry.
  par->format = AV_PIX_FMT_NONE;
  par->hw_frames_ctx = AFilter.hw_frames_ctx.get();  // referenced by the source
  if ((ret = ff::av_buffersrc_parameters_set(AFilter.filter, par.get())) < 0) return ret;

  AVFilterContext* last_filter = AFilter.filter;
  int pad_idx = 0;
  // Angles within one degree of a quarter or half turn use transposes and flips, which move pixels
  // without resampling.
  if (ist.autorotate) {
    const double theta = StreamRotation(ist.st);
    ret = 0;
    if (std::fabs(theta - 90) < 1.0) {
      ret = InsertFilter(last_filter, pad_idx, "transpose", "clock", "transpose");
    } else if (std::fabs(theta - 180) < 1.0) {
      ret = InsertFilter(last_filter, pad_idx, "hflip", nullptr, "hflip");
      if (ret >= 0) ret = InsertFilter(last_filter, pad_idx, "vflip", nullptr, "vflip");
    } else if (std::fabs(theta - 270) < 1.0) {
      ret = InsertFilter(last_filter, pad_idx, "transpose", "cclock", "transpose");
    } else if (std::fabs(theta) > 1.0) {
      // Any other angle is resampled, with the degrees turned into radians by the filter's own
      // expression: 45 gives "45.000000*PI/180". Angles of up to one degree around zero are left
      // alone.
      ret = InsertFilter(last_filter, pad_idx, "rotate", Format("%f*PI/180", theta).c_str(), "rotate");
    }
    if (ret < 0) return ret;
  }

  if (Fdo_deinterlace && (ret = InsertFilter(last_filter, pad_idx, "yadif", "",
                                             Format("deinterlace_in_%d_%d", ist.file_index, ist.st->index))) < 0)
    return ret;

  return TrimAndLink(f, last_filter, pad_idx, AIn, Format("trim_in_%d_%d", ist.file_index, ist.st->index));
}

// Audio counterpart of ConfigureInputVideoFilter: source, optional resampling for sync, optional
// volume, trim, then the link to AIn. AFilter's sample rate, format and channels must come from a
// frame already.
int TCustomFFmpegFiles::ConfigureInputAudioFilter(TFilterGraph& AGraph, TInputFilter& AFilter, AVFilterInOut* AIn) {
  TInputStream& ist = *AFilter.ist;
  const TInputFile& f = *Finput_files[ist.file_index];
  TRIZurora* log = CurrentLogger();
  if (ist.dec_ctx->codec_type != AVMEDIA_TYPE_AUDIO)
    return Fail(AVERROR(EINVAL), llError, "Cannot connect audio filter to non audio input");

  const char* sample_fmt = ff::av_get_sample_fmt_name(static_cast<AVSampleFormat>(AFilter.format));
  // A time base of 1/sample_rate makes one tick equal one sample: at 48000 Hz, a 1024-sample frame
  // lasts 1024 ticks.
  std::string args = Format("time_base=%d/%d:sample_rate=%d:sample_fmt=%s", 1, AFilter.sample_rate, AFilter.sample_rate,
                            sample_fmt ? sample_fmt : "none");
  // The mask also tells which speakers are meant, for example 0x3 for stereo, so it is preferred.
  // Layouts without a mask can only be described by their count.
  if (AFilter.channel_layout)
    args += Format(":channel_layout=0x%" PRIx64, AFilter.channel_layout);
  else
    args += Format(":channels=%d", AFilter.channels);
  const std::string name = Format("graph_%d_in_%d_%d", AGraph.index, ist.file_index, ist.st->index);
  int ret = ff::avfilter_graph_create_filter(&AFilter.filter, ff::avfilter_get_by_name("abuffer"), name.c_str(),
                                             args.c_str(), nullptr, AGraph.graph.get());
  if (ret < 0) return ret;
  AVFilterContext* last_filter = AFilter.filter;
  int pad_idx = 0;

  // Graph, file and stream numbers go into the name to tell the instances apart in logs.
  auto instance = [&](const char* AFilterName) {
    return Format("graph_%d_%s_in_%d_%d", AGraph.index, AFilterName, ist.file_index, ist.st->index);
  };
  if (Faudio_sync_method > 0) {
    std::string sync = Format("async=%d:min_hard_comp=%f", Faudio_sync_method, Faudio_drift_threshold);
    // Only the first configuration starts the timestamps at 0.
    if (!AGraph.reconfiguration) sync += ":first_pts=0";
    log->Log(this, llInfo, "%s is forwarded to lavfi similarly to -af %s=%s.", "-async", "aresample", sync.c_str());
    if ((ret = InsertFilter(last_filter, pad_idx, "aresample", sync.c_str(), instance("aresample"))) < 0) return ret;
  }
  // 256 is unity gain, so no filter is needed for it. A value of 128 becomes "0.500000", half the
  // amplitude.
  if (Faudio_volume != 256) {
    log->Log(this, llWarning, "-vol has been deprecated. Use the volume audio filter instead.");
    const std::string volume = Format("%f", Faudio_volume / 256.0);
    log->Log(this, llInfo, "%s is forwarded to lavfi similarly to -af %s=%s", "-vol", "volume", volume.c_str());
    if ((ret = InsertFilter(last_filter, pad_idx, "volume", volume.c_str(), instance("volume"))) < 0) return ret;
  }

  return TrimAndLink(f, last_filter, pad_idx, AIn,
                     Format("trim for input stream %d:%d", ist.file_index, ist.st->index));
}

// Returns the "|"-joined pixel formats for the "format" filter, or an empty string when no such
// filter is wanted. It also has side effects: the encoder's compliance level may be set, and the
// graph's automatic conversion may be switched off.
std::string TCustomFFmpegFiles::ChoosePixFmts(TOutputFilter& AFilter) {
  TOutputStream& ost = *AFilter.ost;
  AVCodecContext* enc = ost.enc_ctx.get();
  // The compliance level decides the MJPEG formats below.
  if (const char* strict = ost.encoder_opts.Value("strict")) ff::av_opt_set(enc, "strict", strict, 0);
  if (ost.keep_pix_fmt) {
    // Without automatic conversion the library can't slip in a scaler, so a format mismatch makes
    // the configuration fail instead of changing the pixels.
    ff::avfilter_graph_set_auto_convert(AFilter.graph->graph.get(), AVFILTER_AUTO_CONVERT_NONE);
    return "";
  }
  std::vector<AVPixelFormat> supported;
  for (int format : AFilter.formats) supported.push_back(static_cast<AVPixelFormat>(format));
  supported.push_back(AV_PIX_FMT_NONE);
  // The end mark is always present, so more than one entry means that the encoder named at least
  // one format. Null stands for no restriction. The pointer refers to the local vector and must
  // not leave this function.
  const AVPixelFormat* list = supported.size() > 1 ? supported.data() : nullptr;
  // Lower values are laxer, so this covers "unofficial" and anything below it. An encoder without
  // a list keeps null, even for these codecs.
  if (list && enc->strict_std_compliance <= FF_COMPLIANCE_UNOFFICIAL) list = UnofficialPixFmts(enc->codec_id, list);

  if (AFilter.format != AV_PIX_FMT_NONE) {
    const auto target = static_cast<AVPixelFormat>(AFilter.format);
    if (!list) return ff::av_get_pix_fmt_name(target);
    for (const AVPixelFormat* p = list; *p != AV_PIX_FMT_NONE; p++)
      if (*p == target) return ff::av_get_pix_fmt_name(target);
    const AVPixFmtDescriptor* desc = ff::av_pix_fmt_desc_get(target);
    // An even component count means an alpha channel: 2 for gray with alpha, 4 for RGBA, against 1
    // or 3 without. The flag makes the search below count the loss of alpha against a candidate.
    const int has_alpha = desc ? desc->nb_components % 2 == 0 : 0;
    const AVPixelFormat best = ff::avcodec_find_best_pix_fmt_of_list(list, target, has_alpha, nullptr);
    CurrentLogger()->Log(this, llWarning,
                         "Incompatible pixel format \"%s\" for codec \"%s\", auto-selecting format \"%s\"\n",
                         ff::av_get_pix_fmt_name(target), ost.enc ? ost.enc->name : "", ff::av_get_pix_fmt_name(best));
    return ff::av_get_pix_fmt_name(best);
  }
  std::string names;
  // A null list gives an empty string, and so no filter.
  for (const AVPixelFormat* p = list; p && *p != AV_PIX_FMT_NONE; p++)
    names += std::string(names.empty() ? "" : "|") + ff::av_get_pix_fmt_name(*p);
  return names;
}

// Extends the graph's open output pad with scaling, format restriction and trim, and links the
// sink last. The sink is created first but stays unconnected until the final step, because the end
// of the chain is only known then.
int TCustomFFmpegFiles::ConfigureOutputVideoFilter(TFilterGraph& AGraph, TOutputFilter& AFilter, AVFilterInOut* AOut) {
  TOutputStream& ost = *AFilter.ost;
  const TOutputFile& of = *Foutput_files[ost.file_index];
  AVFilterContext* last_filter = AOut->filter_ctx;
  int pad_idx = AOut->pad_idx;
  const std::string name = Format("out_%d_%d", ost.file_index, ost.index);
  int ret = ff::avfilter_graph_create_filter(&AFilter.filter, ff::avfilter_get_by_name("buffersink"), name.c_str(),
                                             nullptr, nullptr, AGraph.graph.get());
  if (ret < 0) return ret;

  // One requested dimension is enough to insert the scaler. For 1280x720 the arguments start with
  // "1280:720", followed by the stream's scaler options as ":key=value".
  if (AFilter.width || AFilter.height) {
    std::string args = Format("%d:%d", AFilter.width, AFilter.height);
    for (const AVDictionaryEntry* e = nullptr; (e = ff::av_dict_get(ost.sws_dict.Get(), "", e, AV_DICT_IGNORE_SUFFIX));)
      args += Format(":%s=%s", e->key, e->value);
    if ((ret = InsertFilter(last_filter, pad_idx, "scale", args.c_str(),
                            Format("scaler_out_%d_%d", ost.file_index, ost.index))) < 0)
      return ret;
  }

  // Comes after the scaler, so the restriction applies to the scaled picture.
  const std::string pix_fmts = ChoosePixFmts(AFilter);
  if (!pix_fmts.empty() && (ret = InsertFilter(last_filter, pad_idx, "format", pix_fmts.c_str(),
                                               Format("format_output_%d_%d", ost.file_index, ost.index))) < 0)
    return ret;

  // No filter for the output frame rate: the encoding step keeps the rate.
  ret = InsertTrim(of.start_time, of.recording_time, last_filter, pad_idx,
                   Format("trim_out_%d_%d", ost.file_index, ost.index));
  if (ret < 0) return ret;
  return ff::avfilter_link(last_filter, pad_idx, AFilter.filter, 0);
}

// Audio counterpart of ConfigureOutputVideoFilter: channel mapping, format restriction, padding
// and trim between the open pad and the sink. It may also replace the encoder context's channel
// layout.
int TCustomFFmpegFiles::ConfigureOutputAudioFilter(TFilterGraph& AGraph, TOutputFilter& AFilter, AVFilterInOut* AOut) {
  TOutputStream& ost = *AFilter.ost;
  const TOutputFile& of = *Foutput_files[ost.file_index];
  TRIZurora* log = CurrentLogger();
  AVFilterContext* last_filter = AOut->filter_ctx;
  int pad_idx = AOut->pad_idx;
  const std::string name = Format("out_%d_%d", ost.file_index, ost.index);
  int ret = ff::avfilter_graph_create_filter(&AFilter.filter, ff::avfilter_get_by_name("abuffersink"), name.c_str(),
                                             nullptr, nullptr, AGraph.graph.get());
  if (ret < 0) return ret;
  // Lets the sink accept layouts known only by their channel count.
  if ((ret = ff::av_opt_set_int(AFilter.filter, "all_channel_counts", 1, AV_OPT_SEARCH_CHILDREN)) < 0) return ret;

  if (ost.audio_channels_mapped) {
    AVChannelLayout layout{};
    // The map gives only a number of output channels, so their usual layout is used. Swapping left
    // and right with the map {1, 0} gives "0x3|c0=c1|c1=c0".
    ff::av_channel_layout_default(&layout, ost.audio_channels_mapped);
    std::string pan = Format("0x%" PRIx64, layout.order == AV_CHANNEL_ORDER_NATIVE ? layout.u.mask : 0);
    ff::av_channel_layout_uninit(&layout);
    for (int i = 0; i < ost.audio_channels_mapped; i++)
      if (ost.audio_channels_map[i] != -1) pan += Format("|c%d=c%d", i, ost.audio_channels_map[i]);
    log->Log(this, llInfo, "%s is forwarded to lavfi similarly to -af %s=%s.", "-map_channel", "pan", pan.c_str());
    if ((ret = InsertFilter(last_filter, pad_idx, "pan", pan.c_str(), "pan")) < 0) return ret;
  }

  AVCodecContext* codec = ost.enc_ctx.get();
  if (codec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC && codec->ch_layout.nb_channels > 0) {
    // Saved first, because uninit clears the count together with the layout.
    const int channels = codec->ch_layout.nb_channels;
    ff::av_channel_layout_uninit(&codec->ch_layout);
    ff::av_channel_layout_default(&codec->ch_layout, channels);
  }

  // The forced value, else what the encoder takes, "|"-joined.
  std::string sample_fmts, sample_rates, channel_layouts;
  if (AFilter.format != AV_SAMPLE_FMT_NONE) {
    sample_fmts = ff::av_get_sample_fmt_name(static_cast<AVSampleFormat>(AFilter.format));
  } else {
    // An empty list leaves the string empty, which later drops the whole key. Writing a key
    // without a value would not mean "anything goes".
    for (int format : AFilter.formats)
      sample_fmts +=
          std::string(sample_fmts.empty() ? "" : "|") + ff::av_get_sample_fmt_name(static_cast<AVSampleFormat>(format));
  }
  if (AFilter.sample_rate) {
    sample_rates = std::to_string(AFilter.sample_rate);
  } else {
    for (int rate : AFilter.sample_rates) sample_rates += (sample_rates.empty() ? "" : "|") + std::to_string(rate);
  }
  if (AFilter.channel_layout) {
    channel_layouts = Format("0x%" PRIx64, AFilter.channel_layout);
  } else {
    for (uint64_t mask : AFilter.channel_layouts)
      channel_layouts += (channel_layouts.empty() ? "" : "|") + Format("0x%" PRIx64, mask);
  }
  if (!sample_fmts.empty() || !sample_rates.empty() || !channel_layouts.empty()) {
    std::string args;
    if (!sample_fmts.empty()) args += Format("sample_fmts=%s:", sample_fmts.c_str());
    if (!sample_rates.empty()) args += Format("sample_rates=%s:", sample_rates.c_str());
    if (!channel_layouts.empty()) args += Format("channel_layouts=%s:", channel_layouts.c_str());
    // Each part ends in ":", so one is left over. The enclosing test guarantees at least one part,
    // so the string is not empty here.
    args.pop_back();
    if ((ret = InsertFilter(last_filter, pad_idx, "aformat", args.c_str(),
                            Format("format_output_%d_%d", ost.file_index, ost.index))) < 0)
      return ret;
  }

  if (!ost.apad.empty() && of.shortest) {
    // Padding only helps when a video stream decides where the file ends.
    bool has_video = false;
    for (unsigned i = 0; i < of.ctx->nb_streams; i++)
      if (of.ctx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) has_video = true;
    if (has_video) {
      log->Log(this, llInfo, "%s is forwarded to lavfi similarly to -af %s=%s.", "-apad", "apad", ost.apad.c_str());
      if ((ret = InsertFilter(last_filter, pad_idx, "apad", ost.apad.c_str(), "apad")) < 0) return ret;
    }
  }

  // Placed after the padding, so the recording time cuts added silence as well.
  ret = InsertTrim(of.start_time, of.recording_time, last_filter, pad_idx,
                   Format("trim for output stream %d:%d", ost.file_index, ost.index));
  if (ret < 0) return ret;
  return ff::avfilter_link(last_filter, pad_idx, AFilter.filter, 0);
}
