// Declaring and binding filter graphs: complex graphs parsed into their
// inputs (bound to input streams) and outputs (bound to output streams),
// simple graphs between one input stream and one encoded output stream.
#include <cstdlib>
#include <cstring>

#include "foundation/logger/Logger.h"
#include "transcode/files/CustomFFmpegFiles.h"
#include "transcode/files/OpeningSupport.h"

namespace {

// Starts with room for eight frame pointers and grows when more are written. The result is null
// when the allocation fails, so both callers test it before they go on.
TFifoPtr NewFrameQueue() { return TFifoPtr(ff::av_fifo_alloc2(8, sizeof(AVFrame*), AV_FIFO_FLAG_AUTO_GROW)); }

}  // namespace

// Names a pad by its filter, adding the pad name only where the filter has several pads on that
// side: an input of "scale" gives "scale", the first input of "overlay" gives "overlay:main". The
// link's filter_ctx must still be set.
std::string DescribeFilterLink(const AVFilterInOut* AInOut, bool AInput) {
  const AVFilterContext* ctx = AInOut->filter_ctx;
  const AVFilterPad* pads = AInput ? ctx->input_pads : ctx->output_pads;
  const unsigned nb_pads = AInput ? ctx->nb_inputs : ctx->nb_outputs;
  std::string name = ctx->filter->name;
  if (nb_pads > 1) name += std::string(":") + ff::avfilter_pad_get_name(pads, AInOut->pad_idx);
  return name;
}

// The queue stores bare pointers, so releasing it alone would leak the frames. Each read moves one
// pointer out, until the empty queue returns an error and ends the loop.
TInputFilter::~TInputFilter() {
  if (!frame_queue) return;
  AVFrame* frame;
  while (ff::av_fifo_read(frame_queue.get(), &frame, 1) >= 0) ff::av_frame_free(&frame);
}

// Can be called again after more graphs are declared, since parsed ones are skipped. The first
// failure stops the loop and leaves the later graphs unparsed.
int TCustomFFmpegFiles::InitComplexFilters() {
  for (auto& graph : Ffiltergraphs) {
    if (FilterGraphIsSimple(*graph) || graph->initialized) continue;
    const int ret = InitComplexFilterGraph(*graph);
    if (ret < 0) return ret;
  }
  return 0;
}

int TCustomFFmpegFiles::InitComplexFilterGraph(TFilterGraph& AGraph) {
  // This graph only tells the kinds and labels of the unconnected pads; the
  // runnable graph is built when the graph is configured.
  TAVFilterGraphPtr graph(ff::avfilter_graph_alloc());
  if (!graph) return AVERROR(ENOMEM);
  // No frame ever runs through this graph, so more worker threads would be wasted.
  graph->nb_threads = 1;
  AVFilterInOut* inputs = nullptr;
  AVFilterInOut* outputs = nullptr;
  const int ret = ff::avfilter_graph_parse2(graph.get(), AGraph.graph_desc.c_str(), &inputs, &outputs);
  // Both lists get their owners before the result is tested, so the error return frees them too.
  TFilterInOutPtr inputs_owner(inputs);
  TFilterInOutPtr rest(outputs);
  if (ret < 0) return ret;
  AGraph.initialized = true;
  // The walk only borrows the entries; inputs_owner frees the list when the function ends.
  for (AVFilterInOut* cur = inputs; cur; cur = cur->next) InitInputFilter(AGraph, cur);
  while (rest) {
    TFilterInOutPtr pad(rest.release());
    rest.reset(pad->next);
    // Freeing an entry frees everything chained behind it. The tail has already moved to rest, so
    // the link is cut to keep each pad from owning it as well.
    pad->next = nullptr;
    auto ofilter = std::make_unique<TOutputFilter>();
    ofilter->graph = &AGraph;
    ofilter->type_ = ff::avfilter_pad_get_type(pad->filter_ctx->output_pads, pad->pad_idx);
    // Type and label are both read through filter_ctx, so this has to come before that pointer is
    // cleared.
    ofilter->name = DescribeFilterLink(pad.get(), false);
    // The parse graph goes away with this function; only the label stays.
    pad->filter_ctx = nullptr;
    ofilter->out_tmp = std::move(pad);
    AGraph.outputs.push_back(std::move(ofilter));
  }
  return 0;
}

// Picks the input stream for one open pad, switches that stream on for decoding, and links stream
// and graph through a new TInputFilter. A pad that can't be served ends in RaiseFatal.
void TCustomFFmpegFiles::InitInputFilter(TFilterGraph& AGraph, AVFilterInOut* AIn) {
  const AVMediaType type = ff::avfilter_pad_get_type(AIn->filter_ctx->input_pads, AIn->pad_idx);
  if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO)
    RaiseFatal("Only video and audio filters supported currently.");

  TInputStream* ist = nullptr;
  if (AIn->name) {
    // "file[:stream specifier]"; subtitles may feed a video pad.
    char* p = nullptr;
    // Parsing stops at the first character that is not part of the number. For "1:a:0" the index
    // is 1, p points at ":a:0" and the specifier becomes "a:0". For plain "1" the specifier is
    // empty.
    const long file_idx = std::strtol(AIn->name, &p, 0);
    if (file_idx < 0 || file_idx >= static_cast<long>(Finput_files.size()))
      RaiseFatal("Invalid file index %d in filtergraph description %s.", static_cast<int>(file_idx),
                 AGraph.graph_desc.c_str());
    TInputFile& file = *Finput_files[file_idx];
    AVFormatContext* s = file.ctx.get();
    const char* spec = *p == ':' ? p + 1 : p;
    AVStream* st = nullptr;
    for (unsigned i = 0; i < s->nb_streams && !st; i++) {
      const AVMediaType stream_type = s->streams[i]->codecpar->codec_type;
      if (stream_type != type && !(stream_type == AVMEDIA_TYPE_SUBTITLE && type == AVMEDIA_TYPE_VIDEO)) continue;
      if (CheckStreamSpecifier(s, s->streams[i], spec) == 1) st = s->streams[i];
    }
    if (!st)
      RaiseFatal("Stream specifier \"%s\" in filtergraph description %s matches no streams.", p,
                 AGraph.graph_desc.c_str());
    // Finput_streams is one flat list over all files, and ist_index is where this file's streams
    // begin: with ist_index 3, stream 1 of the file is entry 4.
    ist = Finput_streams[file.ist_index + st->index].get();
    if (ist->user_set_discard == AVDISCARD_ALL)
      RaiseFatal("Stream specifier \"%s\" in filtergraph description %s matches a disabled input stream.", p,
                 AGraph.graph_desc.c_str());
  } else {
    // The first stream of the pad's type that nothing uses yet.
    for (auto& candidate : Finput_streams) {
      if (candidate->user_set_discard == AVDISCARD_ALL) continue;
      // A nonzero discard means that nothing has claimed the stream. It is cleared below once a
      // stream is chosen, so two unlabeled pads of the same type get different streams.
      if (candidate->dec_ctx->codec_type == type && candidate->discard) {
        ist = candidate.get();
        break;
      }
    }
    if (!ist)
      RaiseFatal("Cannot find a matching stream for unlabeled input pad %d on filter %s", AIn->pad_idx,
                 AIn->filter_ctx->name);
  }

  ist->discard = 0;
  // Added with an OR, because the stream may need decoding for other reasons too.
  ist->decoding_needed |= DECODING_FOR_FILTER;
  ist->st->discard = AVDISCARD_NONE;

  auto ifilter = std::make_unique<TInputFilter>();
  ifilter->ist = ist;
  ifilter->graph = &AGraph;
  ifilter->format = -1;
  // This is the stream's type, not the pad's. A subtitle stream on a video pad stays a subtitle
  // input, which FilterGraphHasAllInputFormats does not wait for.
  ifilter->type_ = ist->st->codecpar->codec_type;
  ifilter->name = DescribeFilterLink(AIn, true);
  ifilter->frame_queue = NewFrameQueue();
  if (!ifilter->frame_queue) RaiseFatal("av_fifo_alloc() failed");
  // The stream borrows the pointer before ownership moves to the graph. Moving the unique_ptr
  // leaves the object where it is, so the pointer stays valid.
  ist->filters.push_back(ifilter.get());
  AGraph.inputs.push_back(std::move(ifilter));
}

void TCustomFFmpegFiles::InitSimpleFilterGraph(TInputStream& ist, TOutputStream& ost) {
  auto graph = std::make_unique<TFilterGraph>();
  // Equals the graph's position only because the graph is appended at the end, with no other graph
  // added in between.
  graph->index = static_cast<int>(Ffiltergraphs.size());

  auto ofilter = std::make_unique<TOutputFilter>();
  ofilter->ost = &ost;
  ofilter->graph = graph.get();
  ofilter->format = -1;
  ofilter->type_ = ost.st->codecpar->codec_type;
  ost.filter = ofilter.get();
  graph->outputs.push_back(std::move(ofilter));

  auto ifilter = std::make_unique<TInputFilter>();
  ifilter->ist = &ist;
  ifilter->graph = graph.get();
  ifilter->format = -1;
  ifilter->type_ = ist.st->codecpar->codec_type;
  ifilter->frame_queue = NewFrameQueue();
  if (!ifilter->frame_queue)
    RaiseFatal("Error initializing a simple filtergraph between streams %d:%d->%d:%d", ist.file_index, ist.st->index,
               ost.file_index, ost.index);
  ist.filters.push_back(ifilter.get());
  graph->inputs.push_back(std::move(ifilter));

  Ffiltergraphs.push_back(std::move(graph));
}

// Creates the output stream that a complex graph's pad feeds and ties the two together. Options
// that contradict this source are rejected only afterwards, as they are known once the stream
// exists.
void TCustomFFmpegFiles::InitOutputFilter(TOutputFilter& AFilter, TFileOptions& o, AVFormatContext* oc) {
  TOutputStream* ost = nullptr;
  switch (AFilter.type_) {
    case AVMEDIA_TYPE_VIDEO:
      ost = NewVideoStream(o, oc, -1);
      break;
    case AVMEDIA_TYPE_AUDIO:
      ost = NewAudioStream(o, oc, -1);
      break;
    default:
      RaiseFatal("Only video and audio filters are supported currently.");
  }
  ost->source_index = -1;
  ost->filter = &AFilter;
  AFilter.ost = ost;
  AFilter.format = -1;

  // Stream copy forwards packets without decoding, while a filter graph delivers frames that must
  // be encoded.
  if (ost->stream_copy)
    RaiseFatal(
        "Streamcopy requested for output stream %d:%d, which is fed from a complex filtergraph. Filtering and "
        "streamcopy cannot be used together.",
        ost->file_index, ost->index);
  if (!ost->filters.empty() || !ost->filters_script.empty()) {
    const bool text = !ost->filters.empty();
    const char* option = text ? "-vf/-af/-filter" : "-filter_script";
    RaiseFatal(
        "%s \"%s\" was specified through the %s option for output stream %d:%d, which is fed from a complex "
        "filtergraph.\r\n%s and -filter_complex cannot be used together for the same stream.",
        text ? "Filtergraph" : "Filtergraph script", text ? ost->filters.c_str() : ost->filters_script.c_str(), option,
        ost->file_index, ost->index, option);
  }
}

// Only audio and video inputs hold the graph back. A graph without inputs, such as one fed by a
// source filter, is ready at once.
bool TCustomFFmpegFiles::FilterGraphHasAllInputFormats(const TFilterGraph& AGraph) {
  for (const auto& input : AGraph.inputs)
    if (input->format < 0 && (input->type_ == AVMEDIA_TYPE_VIDEO || input->type_ == AVMEDIA_TYPE_AUDIO)) return false;
  return true;
}

int TCustomFFmpegFiles::InputFilterParametersFromFrame(TInputFilter& AFilter, const AVFrame* AFrame) {
  // Dropped first, so that a change from hardware to software frames leaves no stale context
  // behind.
  AFilter.hw_frames_ctx.reset();
  AFilter.format = AFrame->format;
  AFilter.width = AFrame->width;
  AFilter.height = AFrame->height;
  AFilter.sample_aspect_ratio = AFrame->sample_aspect_ratio;
  AFilter.sample_rate = AFrame->sample_rate;
  AFilter.channels = AFrame->ch_layout.nb_channels;
  // The mask member of the union is valid only in native order. With 0 here,
  // ConfigureInputAudioFilter passes the channel count instead.
  AFilter.channel_layout = AFrame->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? AFrame->ch_layout.u.mask : 0;
  if (AFrame->hw_frames_ctx) {
    // The filter takes its own reference, so the context outlives the frame. If this fails, the
    // other parameters have already been overwritten.
    AFilter.hw_frames_ctx.reset(ff::av_buffer_ref(AFrame->hw_frames_ctx));
    if (!AFilter.hw_frames_ctx) return AVERROR(ENOMEM);
  }
  return 0;
}
