// Configuring a filter graph: the library graph built from the description,
// each input and output configured with its inserted filters, the sinks'
// negotiated formats read back, and frames that waited pushed in.
#include "foundation/Format.h"
#include "foundation/logger/Logger.h"
#include "transcode/files/CustomFFmpegFiles.h"
#include "transcode/files/OpeningSupport.h"

namespace {

// "key=value" pairs of ADict joined by ":".
std::string JoinOptions(const TDictionary& ADict) {
  std::string args;
  for (const AVDictionaryEntry* e = nullptr; (e = ff::av_dict_get(ADict.Get(), "", e, AV_DICT_IGNORE_SUFFIX));)
    args += Format("%s=%s:", e->key, e->value);
  // Drops the last separator: "a=1:b=2:" becomes "a=1:b=2". The check is needed because pop_back
  // on an empty string is undefined.
  if (!args.empty()) args.pop_back();
  return args;
}

// Text for the error message only; it looks no further than the second entry.
const char* PadCount(const AVFilterInOut* AList) { return !AList ? "0" : AList->next ? ">1" : "1"; }

}  // namespace

// Works in a fixed order: drop the old graph, set options, parse, attach sources and sinks to the
// open pads, negotiate formats, then feed what was waiting. It can be called again on a configured
// graph, which is rebuilt from scratch. The queues are drained only after negotiation succeeds, so
// an earlier failure leaves them untouched.
int TCustomFFmpegFiles::ConfigureFilterGraph(TFilterGraph& fg) {
  const bool simple = FilterGraphIsSimple(fg);
  // The filter pointers refer to contexts owned by the graph and would dangle once it is freed, so
  // they are cleared along with it.
  auto cleanup = [&fg] {
    for (auto& out : fg.outputs) out->filter = nullptr;
    for (auto& in : fg.inputs) in->filter = nullptr;
    fg.graph.reset();
  };
  cleanup();
  // From here every early return undoes the partial graph, so FilterGraphIsConfigured reports
  // false after a failure.
  TScopeExit on_failure(cleanup);

  // A simple graph takes its description from its output stream, so that stream must exist before
  // the next step reads it.
  if (simple && (fg.outputs.empty() || !fg.outputs[0]->ost))
    return Fail(AVERROR(EINVAL), llFatal, "Filter %s has an unconnected output",
                fg.outputs.empty() ? "" : fg.outputs[0]->name.c_str());
  const std::string graph_desc = simple ? fg.outputs[0]->ost->avfilter : fg.graph_desc;

  fg.graph.reset(ff::avfilter_graph_alloc());
  if (!fg.graph) return AVERROR(ENOMEM);
  AVFilterGraph* graph = fg.graph.get();
  // Thread counts and scaler or resampler options must be in place before parsing, because parsing
  // creates the filters that pick them up.
  if (simple) {
    TOutputStream& ost = *fg.outputs[0]->ost;
    graph->nb_threads = Ffilter_nbthreads;
    // The graph frees this string itself, so it needs a copy from the library's allocator.
    graph->scale_sws_opts = ff::av_strdup(JoinOptions(ost.sws_dict).c_str());
    ff::av_opt_set(graph, "aresample_swr_opts", JoinOptions(ost.swr_opts).c_str(), 0);
    // A "threads" value given for the encoder replaces the filter thread count set above.
    if (const char* threads = ost.encoder_opts.Value("threads")) ff::av_opt_set(graph, "threads", threads, 0);
  } else {
    graph->nb_threads = Ffilter_complex_nbthreads;
  }

  AVFilterInOut* inputs = nullptr;
  AVFilterInOut* outputs = nullptr;
  int ret = ff::avfilter_graph_parse2(graph, graph_desc.c_str(), &inputs, &outputs);
  // Takes over both lists before the result is checked, so they are freed on every path.
  TFilterInOutPtr inputs_owner(inputs), outputs_owner(outputs);
  if (ret < 0) return ret;

  // For example, "split" leaves one open input and two open outputs, and is reported as 1 input(s)
  // and >1 output(s).
  if (simple && (!inputs || inputs->next || !outputs || outputs->next))
    return Fail(AVERROR(EINVAL), llError,
                "Simple filtergraph \"%s\" was expected to have exactly 1 input and 1 output. However, it had %s "
                "input(s) and %s output(s). Please adjust, or use a complex filtergraph (-filter_complex) instead.",
                graph_desc.c_str(), PadCount(inputs), PadCount(outputs));

  // The filters exist only after parsing and need the device before the graph is configured. Each
  // holds its own reference.
  if (Ffilter_hw_device && Ffilter_hw_device->device_ref)
    for (unsigned i = 0; i < graph->nb_filters; i++) {
      graph->filters[i]->hw_device_ctx = ff::av_buffer_ref(Ffilter_hw_device->device_ref.get());
      if (!graph->filters[i]->hw_device_ctx) return AVERROR(ENOMEM);
    }

  // Open pads are paired with the recorded inputs by position, so both must be in the same order;
  // outputs below work likewise.
  size_t i = 0;
  for (AVFilterInOut* cur = inputs; cur; cur = cur->next, i++) {
    // The description was parsed the same way when the graph was bound.
    if (i >= fg.inputs.size()) return AVERROR(EINVAL);
    if (fg.inputs[i]->name.empty()) fg.inputs[i]->name = DescribeFilterLink(cur, true);
    if ((ret = ConfigureInputFilter(fg, *fg.inputs[i], cur)) < 0) return ret;
  }
  i = 0;
  for (AVFilterInOut* cur = outputs; cur; cur = cur->next, i++) {
    if (i >= fg.outputs.size()) return AVERROR(EINVAL);
    if (fg.outputs[i]->name.empty()) fg.outputs[i]->name = DescribeFilterLink(cur, false);
    if ((ret = ConfigureOutputFilter(fg, *fg.outputs[i], cur)) < 0) return ret;
  }
  inputs_owner.reset();
  outputs_owner.reset();

  // Settles formats across all links; the sink values read next are valid only after this.
  if ((ret = ff::avfilter_graph_config(graph, nullptr)) < 0) return ret;

  for (auto& ofilter : fg.outputs) {
    AVFilterContext* sink = ofilter->filter;
    ofilter->format = ff::av_buffersink_get_format(sink);
    ofilter->width = ff::av_buffersink_get_w(sink);
    ofilter->height = ff::av_buffersink_get_h(sink);
    ofilter->sample_rate = ff::av_buffersink_get_sample_rate(sink);
    AVChannelLayout layout{};
    ff::av_buffersink_get_ch_layout(sink, &layout);
    // Only a native-order layout has a channel mask, such as 3 for stereo; other orders are
    // recorded as 0. The fetched layout is a copy and is released afterwards.
    ofilter->channel_layout = layout.order == AV_CHANNEL_ORDER_NATIVE ? layout.u.mask : 0;
    ff::av_channel_layout_uninit(&layout);
  }

  fg.reconfiguration = 1;

  for (auto& ofilter : fg.outputs) {
    TOutputStream& ost = *ofilter->ost;
    if (!ost.enc)
      return Fail(AVERROR(EINVAL), llError, "Encoder (codec %s) not found for output stream #%d:%d",
                  ff::avcodec_get_name(ost.st->codecpar->codec_id), ost.file_index, ost.index);
    // Known once the encoder is open; until then the encoder's opening
    // sets it.
    if (ost.enc->type == AVMEDIA_TYPE_AUDIO && !(ost.enc->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) &&
        ost.enc_ctx->frame_size > 0)
      ff::av_buffersink_set_frame_size(ofilter->filter, ost.enc_ctx->frame_size);
  }

  // Waiting frames go in first, in arrival order, since a source accepts none after its end
  // marker. The source takes over the frame's data, and the emptied frame is freed before the
  // result is checked, so an error does not leak it.
  for (auto& ifilter : fg.inputs) {
    AVFrame* frame;
    while (ff::av_fifo_read(ifilter->frame_queue.get(), &frame, 1) >= 0) {
      ret = ff::av_buffersrc_add_frame(ifilter->filter, frame);
      ff::av_frame_free(&frame);
      if (ret < 0) return ret;
    }
  }
  // Inputs that ended before the graph existed.
  for (auto& ifilter : fg.inputs)
    if (ifilter->eof && (ret = ff::av_buffersrc_add_frame(ifilter->filter, nullptr)) < 0) return ret;
  // Subtitles that waited for their canvas.
  for (auto& ifilter : fg.inputs) {
    TSub2Video& s2v = ifilter->ist->sub2video;
    // Without a canvas frame the subtitles stay queued.
    if (!s2v.sub_queue || !s2v.frame) continue;
    AVSubtitle subtitle;
    while (ff::av_fifo_read(s2v.sub_queue.get(), &subtitle, 1) >= 0) {
      DrawQueuedSubtitle(*ifilter->ist, &subtitle);
      ff::avsubtitle_free(&subtitle);
    }
  }

  on_failure.Dismiss();
  return 0;
}

// The type of the graph's pad decides the path, not that of the stream, so a subtitle stream drawn
// as video takes the video path. A decoder is required because filters work on decoded frames.
int TCustomFFmpegFiles::ConfigureInputFilter(TFilterGraph& AGraph, TInputFilter& AFilter, AVFilterInOut* AIn) {
  const TInputStream& ist = *AFilter.ist;
  if (!ist.dec)
    return Fail(AVERROR_DECODER_NOT_FOUND, llError, "No decoder for stream #%d:%d, filtering impossible",
                ist.file_index, ist.st->index);
  switch (ff::avfilter_pad_get_type(AIn->filter_ctx->input_pads, AIn->pad_idx)) {
    case AVMEDIA_TYPE_VIDEO:
      return ConfigureInputVideoFilter(AGraph, AFilter, AIn);
    case AVMEDIA_TYPE_AUDIO:
      return ConfigureInputAudioFilter(AGraph, AFilter, AIn);
    default:
      RaiseFatal("Never occur");
  }
}

// Catches an output of a complex graph that no stream has taken; this check is also what lets
// ConfigureFilterGraph dereference ost after negotiation.
int TCustomFFmpegFiles::ConfigureOutputFilter(TFilterGraph& AGraph, TOutputFilter& AFilter, AVFilterInOut* AOut) {
  if (!AFilter.ost) return Fail(AVERROR(EINVAL), llFatal, "Filter %s has an unconnected output", AFilter.name.c_str());
  switch (ff::avfilter_pad_get_type(AOut->filter_ctx->output_pads, AOut->pad_idx)) {
    case AVMEDIA_TYPE_VIDEO:
      return ConfigureOutputVideoFilter(AGraph, AFilter, AOut);
    case AVMEDIA_TYPE_AUDIO:
      return ConfigureOutputAudioFilter(AGraph, AFilter, AOut);
    default:
      RaiseFatal("Never occur");
  }
}
