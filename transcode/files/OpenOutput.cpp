// Opening an output: the container, its streams (mapped or selected),
// attachments, per-stream checks and filter graphs, the file opened for
// writing under the write watchdog, and the metadata. A failure takes back
// everything this open added, the file written included.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

#include "foundation/MemoryStreamRegistry.h"
#include "foundation/logger/AVErrorLines.h"
#include "foundation/logger/Logger.h"
#include "transcode/files/CustomFFmpegFiles.h"
#include "transcode/files/FormatRegistry.h"
#include "transcode/files/OpeningSupport.h"

// Opens one output and returns its index in Foutput_files, or a negative error code.
// OpenOutputFile snapshots the task, arms a scope-exit rollback, parses the options, binds the
// complex graphs and then hands over to OpenOutputSteps, which allocates the container, gathers
// its streams, sets up decoding and filtering, opens the target and adds metadata. Both work on
// the shared lists of input streams, filter graphs, output streams and output files. New entries
// go to the end, so the lengths noted at the start are enough to cut the lists back. The rollback
// is dismissed only once the steps have succeeded.
int TCustomFFmpegFiles::OpenOutputFile(TFileOptions& o, const std::string& AArgs, const std::string& AFileName,
                                       const std::string& APresets) {
  // What this open may change, for the rollback: graphs its string
  // declares, graph inputs bound to input streams, output streams, the file.
  struct TInputState {
    int discard;
    AVDiscard st_discard;
    int decoding_needed;
    size_t nb_filters;
  };
  // Entry i describes Finput_streams[i]. The rollback pairs them by index, which relies on this
  // open leaving the input stream list itself alone.
  std::vector<TInputState> inputs;
  for (const auto& ist : Finput_streams)
    inputs.push_back({ist->discard, ist->st->discard, ist->decoding_needed, ist->filters.size()});
  // Taken before the options are parsed, since parsing may append graphs; the length of this list
  // later tells old graphs from new ones.
  std::vector<bool> graphs_initialized;
  for (const auto& graph : Ffiltergraphs) graphs_initialized.push_back(graph->initialized);
  const size_t nb_files = Foutput_files.size();
  const size_t nb_streams = Foutput_streams.size();
  const int64_t output_duration = FOutputDuration;
  // The lambda runs from a destructor, so an early return and an exception take the same way back.
  TScopeExit rollback([&] {
    // Addresses are collected while the new streams still exist; below they are only compared, not
    // followed.
    std::set<const TOutputStream*> removed;
    for (size_t i = nb_streams; i < Foutput_streams.size(); i++) removed.insert(Foutput_streams[i].get());
    for (size_t i = 0; i < inputs.size(); i++) {
      TInputStream& ist = *Finput_streams[i];
      ist.discard = inputs[i].discard;
      ist.st->discard = inputs[i].st_discard;
      ist.decoding_needed = inputs[i].decoding_needed;
      ist.filters.resize(inputs[i].nb_filters);
    }
    // New graphs go first, so that graphs_initialized[i] exists for each index of the loop that
    // follows.
    Ffiltergraphs.resize(graphs_initialized.size());
    for (size_t i = 0; i < Ffiltergraphs.size(); i++) {
      TFilterGraph& graph = *Ffiltergraphs[i];
      if (!graphs_initialized[i]) {
        // Bound here: back to declared only.
        graph.inputs.clear();
        graph.outputs.clear();
        graph.initialized = false;
      }
      // A graph bound by an earlier open stays, but one of its outputs may have been given to a
      // stream of this open. That pointer would dangle after the resize below.
      for (auto& out : graph.outputs)
        if (removed.count(out->ost)) out->ost = nullptr;
    }
    Foutput_streams.resize(nb_streams);
    // Closes the file, deletes it when it is still empty, frees the context.
    Foutput_files.resize(nb_files);
    FOutputDuration = output_duration;
  });

  int ret = ParseOptions(o, AArgs, kOutputDirection, AFileName, "output file", APresets);
  if (ret < 0) return ret;
  TAVErrorLines causes;
  ret = InitComplexFilters();
  if (ret < 0) {
    const std::string error = ErrorText("Error initializing complex filters", ret);
    CurrentLogger()->Log(this, llError, error);
    FLastErrMsg = causes.AfterMessage(error);
    return ret;
  }
  ret = ResolveStopTime(o);
  // ResolveStopTime comes first because the steps copy o.t into the file and into the container's
  // duration.
  if (ret >= 0) ret = OpenOutputSteps(o, AFileName);
  if (ret >= 0) rollback.Dismiss();
  return ret;
}

int TCustomFFmpegFiles::OpenOutputSteps(TFileOptions& o, const std::string& AFileName) {
  TRIZurora* log = CurrentLogger();
  TOptionGroup& g = *o.g;
  const char* filename = AFileName.c_str();
  const std::string library_name = FileNameForLibrary(AFileName);

  const AVOutputFormat* engine_format = o.f.empty() ? nullptr : FindOutputFormat(o.f.c_str());
  // Why the muxer or protocol refused goes into the message, as for inputs.
  TAVErrorLines causes;
  AVFormatContext* oc = nullptr;
  // A format found by FindOutputFormat is passed as it is. A name it does not know goes to the
  // library as text. Without a format name both arguments are null and the library guesses from
  // the file name.
  int ret = ff::avformat_alloc_output_context2(&oc, engine_format, engine_format || o.f.empty() ? nullptr : o.f.c_str(),
                                               library_name.c_str());
  if (!oc) {
    const std::string error = ErrorText(AFileName, ret < 0 ? ret : AVERROR(ENOMEM));
    log->Log(this, llError, error);
    FLastErrMsg = causes.AfterMessage(error);
    return ret < 0 ? ret : AVERROR(ENOMEM);
  }

  // Read before the push_back below, so it equals the position the new file gets. It is also the
  // success value of this method.
  const int file_index = static_cast<int>(Foutput_files.size());
  {
    auto file = std::make_unique<TOutputFile>();
    // The file owns the context from here on. Later returns need no cleanup of their own, because
    // the rollback drops the file and the context with it.
    file->ctx.reset(oc);
    // Streams from this index to the end of Foutput_streams belong to this file; the loops below
    // rely on that.
    file->ost_index = static_cast<int>(Foutput_streams.size());
    file->recording_time = o.t;
    file->start_time = o.ss;
    // INT64_MAX stands for "no limit" and is widened to the largest unsigned value, so that it
    // stays out of reach of a real size.
    file->limit_filesize = o.fs == INT64_MAX ? UINT64_MAX : static_cast<uint64_t>(o.fs);
    file->shortest = o.shortest;
    file->opts.Merge(g.format_opts);
    Foutput_files.push_back(std::move(file));
  }
  TOutputFile& of = *Foutput_files.back();
  // INT64_MAX means that no duration was set. FOutputDuration keeps the longest one: outputs of 10
  // s and 4 s leave it at 10 s.
  if (o.t != INT64_MAX) {
    oc->duration = o.t;
    FOutputDuration = std::max(FOutputDuration, o.t);
  }
  oc->interrupt_callback = FWriteCallback;

  // The evaluator takes the present value of flags as its base, so "+genpts" adds to the context's
  // flags while a value without a sign replaces them. The context is touched only when the text
  // parses.
  if (const char* fflags = g.format_opts.Value("fflags")) {
    const AVOption* option = ff::av_opt_find(oc, "fflags", nullptr, 0, 0);
    int flags = oc->flags;
    if (option && ff::av_opt_eval_flags(oc, option, fflags, &flags) >= 0) oc->flags = flags;
  }
  // Set after "fflags", because a value there that replaces the flags would otherwise drop this
  // bit.
  if (o.bitexact) oc->flags |= AVFMT_FLAG_BITEXACT;

  // Unlabelled outputs of complex graphs go to the first output opened
  // after them; their media types then need no automatic selection.
  for (auto& graph : Ffiltergraphs) {
    if (FilterGraphIsSimple(*graph)) continue;
    for (auto& ofilter : graph->outputs) {
      // Skips outputs that already have a stream, those without a pending pad, and labelled ones.
      if (ofilter->ost || !ofilter->out_tmp || ofilter->out_tmp->name) continue;
      switch (ofilter->type_) {
        case AVMEDIA_TYPE_VIDEO:
          o.vn = 1;
          break;
        case AVMEDIA_TYPE_AUDIO:
          o.an = 1;
          break;
        case AVMEDIA_TYPE_SUBTITLE:
          o.sn = 1;
          break;
        case AVMEDIA_TYPE_DATA:
          o.dn = 1;
          break;
        default:
          break;
      }
      InitOutputFilter(*ofilter, o, oc);
    }
  }

  // Runs after the graph outputs were taken, since the loop above may have set vn, an, sn or dn.
  // Streams made from graphs therefore come before selected ones, and attachments come last.
  SelectStreams(o, oc, AFileName);
  AddAttachments(o, oc);

  for (size_t i = of.ost_index; i < Foutput_streams.size(); i++) {
    TOutputStream& ost = *Foutput_streams[i];
    if (!ost.encoding_needed && !ost.stream_copy) continue;
    // AV_DICT_IGNORE_SUFFIX finds keys that merely begin with "flags", and passing the previous
    // entry back continues the search. The character at index 5 decides: the end of "flags" and
    // the colon of "flags:v" pass, the "2" of "flags2" does not.
    for (const AVDictionaryEntry* e = nullptr;
         (e = ff::av_dict_get(g.codec_opts.Get(), "flags", e, AV_DICT_IGNORE_SUFFIX));) {
      // "flags" or "flags:<stream specifier>", not "flags2".
      if (e->key[5] && e->key[5] != ':') continue;
      // The specifier starts at index 6, after the colon. A negative result, an error, is treated
      // like a stream that does not match.
      if (e->key[5] == ':' && CheckStreamSpecifier(oc, ost.st, e->key + 6) <= 0) continue;
      if (ff::av_opt_set(ost.enc_ctx.get(), "flags", e->value, 0) < 0) RaiseFatal("failed to set flags");
    }
  }

  // The streams' own dictionaries show which codec options found a taker, so this has to wait
  // until the file's streams exist.
  std::vector<const TDictionary*> used;
  for (size_t i = of.ost_index; i < Foutput_streams.size(); i++) used.push_back(&Foutput_streams[i]->encoder_opts);
  ret = CheckUnusedCodecOptions(o, false, file_index, AFileName, used);
  if (ret < 0) return ret;

  for (size_t i = of.ost_index; i < Foutput_streams.size(); i++) {
    TOutputStream& ost = *Foutput_streams[i];
    // A negative source_index means that no single input stream feeds this one, as with a complex
    // graph's output. Subtitles still need their input decoded, but get no filter graph.
    if (ost.encoding_needed && ost.source_index >= 0) {
      TInputStream& ist = *Finput_streams[ost.source_index];
      ist.decoding_needed |= DECODING_FOR_OST;
      const AVMediaType type = ost.st->codecpar->codec_type;
      if (type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO) InitSimpleFilterGraph(ist, ost);
    }
    // Comes after InitSimpleFilterGraph, so that outputs of simple graphs receive their
    // constraints as well as those of complex graphs.
    if (ost.filter) SetFilterOutputConstraints(ost);
  }

  // Such muxers write numbered files and need a pattern like "img%03d.png". Testing this here
  // fails before a file is created.
  if ((oc->oformat->flags & AVFMT_NEEDNUMBER) && !ff::av_filename_number_test(oc->url)) {
    FLastErrMsg = ErrorText(AFileName, AVERROR(EINVAL));
    log->Log(this, llError, FLastErrMsg);
    return AVERROR(EINVAL);
  }

  if (!(oc->oformat->flags & AVFMT_NOSTREAMS) && !Finput_stream_potentially_available)
    return Fail(AVERROR(EINVAL), llFatal, "No input streams but output needs an input stream");
  if (!(oc->oformat->flags & AVFMT_NOFILE) && IsMemoryStreamName(AFileName)) {
    std::string error;
    // The file keeps the memory stream alive, while oc->pb only borrows its context. The custom
    // I/O flag tells the library that the caller supplied pb.
    of.memory_io = TMemoryIO::Open(AFileName, true, error);
    if (!of.memory_io) {
      FLastErrMsg = error;
      log->Log(this, llError, FLastErrMsg);
      return AVERROR(EINVAL);
    }
    oc->pb = of.memory_io->Context();
    oc->flags |= AVFMT_FLAG_CUSTOM_IO;
  } else if (!(oc->oformat->flags & AVFMT_NOFILE)) {
    // An existing file is replaced: "-y" and "-n" only guard dumped
    // attachments.
    {
      // The inner block ends the stamp as soon as the call returns, before the result is handled.
      TWatchdogStamp watch(FLastWrite);
      // The library takes out the protocol options it used and leaves the rest in of.opts.
      ret = ff::avio_open2(&oc->pb, library_name.c_str(), AVIO_FLAG_WRITE, &oc->interrupt_callback, of.opts.Address());
    }
    if (ret < 0) {
      const std::string error = ErrorText(AFileName, ret);
      log->Log(this, llError, error);
      FLastErrMsg = causes.AfterMessage(error);
      return ret;
    }
  }

  // Seconds become microseconds: 0.5 is stored as 500000. The entry is added after the file was
  // opened, so the protocol does not see it.
  if (o.muxpreload > 0) ff::av_dict_set_int(of.opts.Address(), "preload", std::lrint(o.muxpreload * AV_TIME_BASE), 0);
  oc->max_delay = static_cast<int>(o.muxdelay * AV_TIME_BASE);

  ApplyMetadata(o, of);

  // The target may already be open at this point; the error return leaves closing it to the
  // rollback.
  if (oc->nb_streams == 0 && !(oc->oformat->flags & AVFMT_NOSTREAMS)) {
    ff::av_dump_format(oc, file_index, filename, 1);
    return Fail(AVERROR(EINVAL), llError, "Output file #%d does not contain any stream", file_index);
  }
  return file_index;
}

// Passes the encoder's demands to the graph output that feeds it: single values from the encoder
// context, and lists of what the codec supports. The lists are cleared first, so a repeated call
// does not pile up entries. The codec may be null, and a codec without a list leaves that list
// empty.
void TCustomFFmpegFiles::SetFilterOutputConstraints(TOutputStream& ost) {
  TOutputFilter& f = *ost.filter;
  const AVCodecContext* enc = ost.enc_ctx.get();
  const AVCodec* codec = ost.enc;
  switch (enc->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
      f.frame_rate = ost.frame_rate;
      f.format = enc->pix_fmt;
      f.width = enc->width;
      f.height = enc->height;
      f.formats.clear();
      if (codec && codec->pix_fmts)
        for (const AVPixelFormat* p = codec->pix_fmts; *p != AV_PIX_FMT_NONE; p++) f.formats.push_back(*p);
      break;
    case AVMEDIA_TYPE_AUDIO:
      f.format = enc->sample_fmt;
      f.formats.clear();
      if (codec && codec->sample_fmts)
        for (const AVSampleFormat* p = codec->sample_fmts; *p != AV_SAMPLE_FMT_NONE; p++) f.formats.push_back(*p);
      f.sample_rate = enc->sample_rate;
      f.sample_rates.clear();
      if (codec && codec->supported_samplerates)
        for (const int* p = codec->supported_samplerates; *p; p++) f.sample_rates.push_back(*p);
      f.channel_layout = 0;
      f.channel_layouts.clear();
      // With "-ac 2" the default layout is stereo and the mask becomes 3. A count that has no
      // native default leaves channel_layout at 0.
      if (enc->ch_layout.nb_channels > 0) {
        // A channel count alone ("-ac") asks for its default layout.
        AVChannelLayout layout{};
        ff::av_channel_layout_default(&layout, enc->ch_layout.nb_channels);
        if (layout.order == AV_CHANNEL_ORDER_NATIVE) f.channel_layout = layout.u.mask;
        ff::av_channel_layout_uninit(&layout);
      } else if (codec && codec->ch_layouts) {
        // The list ends at an entry with zero channels. Layouts in another order have no plain
        // mask and are left out.
        for (const AVChannelLayout* p = codec->ch_layouts; p->nb_channels; p++)
          if (p->order == AV_CHANNEL_ORDER_NATIVE) f.channel_layouts.push_back(p->u.mask);
      }
      break;
    default:
      break;
  }
}

// Drops the output streams but keeps the graphs, whose outputs are merely detached.
void TCustomFFmpegFiles::FreeOutputStreams() {
  // Graph outputs must not keep pointing at the streams.
  for (auto& graph : Ffiltergraphs)
    for (auto& out : graph->outputs) out->ost = nullptr;
  Foutput_streams.clear();
}
