// Opening an input: format lookup (the engine's formats first), the device
// options, the library open under the read watchdog, stream probing, the
// start offset and seeking, and the new input file record.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>

#include "foundation/Format.h"
#include "foundation/MemoryStreamRegistry.h"
#include "foundation/logger/AVErrorLines.h"
#include "foundation/logger/Logger.h"
#include "transcode/files/CustomFFmpegFiles.h"
#include "transcode/files/FormatRegistry.h"
#include "transcode/files/OpeningSupport.h"

namespace {

struct TFormatContextFreer {
  void operator()(AVFormatContext* AContext) const { ff::avformat_free_context(AContext); }
};

bool HasPrivateOption(const AVInputFormat* AFormat, const char* AName) {
  if (!AFormat || !AFormat->priv_class) return false;
  // AV_OPT_SEARCH_FAKE_OBJ: the object is a pointer to the class.
  const AVClass* cls = AFormat->priv_class;
  return ff::av_opt_find(&cls, AName, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ) != nullptr;
}

}  // namespace

std::string FileNameForLibrary(const std::string& AFileName) { return AFileName; }

int TCustomFFmpegFiles::Fail(int ACode, TLogLevel ALevel, const char* AFormat, ...) {
  va_list args;
  va_start(args, AFormat);
  FLastErrMsg = FormatV(AFormat, args);
  va_end(args);
  CurrentLogger()->Log(this, ALevel, FLastErrMsg);
  return ACode;
}

int TCustomFFmpegFiles::ResolveStopTime(TFileOptions& o) {
  if (o.t != INT64_MAX && o.to != INT64_MAX) {
    o.to = INT64_MAX;
    CurrentLogger()->Log(this, llWarning, "-t and -to cannot be used together; using -t.");
  }
  if (o.to != INT64_MAX && o.t == INT64_MAX) {
    const int64_t start = o.ss == AV_NOPTS_VALUE ? 0 : o.ss;
    if (o.to <= start) return Fail(AVERROR(EINVAL), llError, "-to value smaller than -ss; aborting.");
    o.t = o.to - start;
  }
  return 0;
}

int TCustomFFmpegFiles::OpenInputFile(TFileOptions& o, const std::string& AArgs, const std::string& AFileName,
                                      const std::string& APresets) {
  int ret = ParseOptions(o, AArgs, kInputDirection, AFileName, "input file", APresets);
  if (ret < 0) return ret;
  TRIZurora* log = CurrentLogger();
  TOptionGroup& g = *o.g;
  const char* filename = AFileName.c_str();

  ret = ResolveStopTime(o);
  if (ret < 0) return ret;

  const AVInputFormat* file_iformat = nullptr;
  bool engine_format = false;
  if (!o.f.empty()) {
    file_iformat = FindInputFormat(o.f.c_str());
    engine_format = file_iformat != nullptr;
    if (!file_iformat) file_iformat = ff::av_find_input_format(o.f.c_str());
    if (!file_iformat) return Fail(AVERROR(EINVAL), llFatal, "Unknown input format: \"%s\"", o.f.c_str());
  }

  std::unique_ptr<AVFormatContext, TFormatContextFreer> context(ff::avformat_alloc_context());
  if (!context) return Fail(AVERROR(ENOMEM), llFatal, "avformat_alloc_context() failed");
  // The engine's devices keep their private options reachable through the
  // context's class.
  if (engine_format) context->av_class = FFFormatContextClass();

  // Options that a capture device takes as its own, from the stream lists.
  if (!o.sample_fmt.empty()) g.format_opts.Set("sample_fmt", o.sample_fmt.back().str.c_str());
  if (!o.ar.empty()) ff::av_dict_set_int(g.format_opts.Address(), "sample_rate", o.ar.back().i, 0);
  if (!o.ac.empty() && HasPrivateOption(file_iformat, "channels"))
    ff::av_dict_set_int(g.format_opts.Address(), "channels", o.ac.back().i, 0);
  if (!o.r.empty() && HasPrivateOption(file_iformat, "framerate"))
    g.format_opts.Set("framerate", o.r.back().str.c_str());
  if (!o.s.empty()) g.format_opts.Set("video_size", o.s.back().str.c_str());
  if (!o.pix_fmt.empty()) g.format_opts.Set("pixel_format", o.pix_fmt.back().str.c_str());

  // Forced decoders per media type.
  if (const std::string* name = CodecNameForType(o, 'v')) {
    context->video_codec = FindCodecOrDie(*name, AVMEDIA_TYPE_VIDEO, false);
    context->video_codec_id = context->video_codec->id;
  }
  if (const std::string* name = CodecNameForType(o, 'a')) {
    context->audio_codec = FindCodecOrDie(*name, AVMEDIA_TYPE_AUDIO, false);
    context->audio_codec_id = context->audio_codec->id;
  }
  if (const std::string* name = CodecNameForType(o, 's')) {
    context->subtitle_codec = FindCodecOrDie(*name, AVMEDIA_TYPE_SUBTITLE, false);
    context->subtitle_codec_id = context->subtitle_codec->id;
  }
  if (const std::string* name = CodecNameForType(o, 'd')) {
    context->data_codec = FindCodecOrDie(*name, AVMEDIA_TYPE_DATA, false);
    context->data_codec_id = context->data_codec->id;
  }

  context->flags |= AVFMT_FLAG_NONBLOCK;
  if (o.bitexact) context->flags |= AVFMT_FLAG_BITEXACT;
  context->interrupt_callback = FReadCallback;

  bool scan_all_pmts_set = false;
  if (!ff::av_dict_get(g.format_opts.Get(), "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE)) {
    g.format_opts.Set("scan_all_pmts", "1", AV_DICT_DONT_OVERWRITE);
    scan_all_pmts_set = true;
  }
  const std::string library_name = FileNameForLibrary(AFileName);
  std::unique_ptr<TMemoryIO> memory_io;
  if (IsMemoryStreamName(AFileName)) {
    std::string error;
    memory_io = TMemoryIO::Open(AFileName, false, error);
    if (!memory_io) {
      FLastErrMsg = error;
      log->Log(this, llFatal, FLastErrMsg);
      return AVERROR(EINVAL);
    }
    context->pb = memory_io->Context();
    context->flags |= AVFMT_FLAG_CUSTOM_IO;
  }
  std::unique_ptr<TPipeIO> pipe_io;
  if (!memory_io && !(file_iformat && (file_iformat->flags & AVFMT_NOFILE)) && TPipeIO::Wants(library_name)) {
    std::string error;
    pipe_io = TPipeIO::Open(library_name, FReadCallback, error, ret);
    if (!pipe_io) {
      FLastErrMsg = error;
      log->Log(this, llFatal, FLastErrMsg);
      return ret;
    }
    context->pb = pipe_io->Context();
    context->flags |= AVFMT_FLAG_CUSTOM_IO;
    // The options of the protocols it stands in for are no format's: the
    // block size only bounded how long a read waited unseen, the timeout is
    // the read watchdog's, and a pipe never seeks.
    for (const char* option : {"blocksize", "follow", "seekable", "rw_timeout"})
      g.format_opts.Set(option, nullptr, AV_DICT_MATCH_CASE);
  }
  AVFormatContext* ic = context.release();  // freed by the open when it fails
  // A format or device that refuses to open says why in its log, which
  // the caller may never see: the cause goes into the message too.
  TAVErrorLines causes;
  {
    TWatchdogStamp watch(FLastRead);
    ret = ff::avformat_open_input(&ic, library_name.c_str(), file_iformat, g.format_opts.Address());
  }
  if (ret < 0) {
    const std::string error = ErrorText(AFileName, ret);
    log->Log(this, llFatal, error);
    FLastErrMsg = causes.AfterMessage(error);
    if (ret == AVERROR_PROTOCOL_NOT_FOUND) log->Log(this, llError, "Did you mean file:%s?", filename);
    return ret;
  }
  TInputFormatContextPtr input(ic);
  if (scan_all_pmts_set) g.format_opts.Set("scan_all_pmts", nullptr, AV_DICT_MATCH_CASE);

  // What the format did not take must be a codec option, or it is unknown.
  for (const AVDictionaryEntry* e = nullptr; (e = ff::av_dict_get(g.codec_opts.Get(), "", e, AV_DICT_IGNORE_SUFFIX));)
    g.format_opts.Set(e->key, nullptr, AV_DICT_MATCH_CASE);
  if (const AVDictionaryEntry* e = ff::av_dict_get(g.format_opts.Get(), "", nullptr, AV_DICT_IGNORE_SUFFIX)) {
    const std::string message = Format("Option %s not found.", e->key);
    if (HaltOnInvalidOption) RaiseFatal(message);
    FLastErrMsg = message;
  }

  for (unsigned i = 0; i < ic->nb_streams; i++) ChooseDecoder(o, ic, ic->streams[i]);

  if (Ffind_stream_info) {
    std::vector<TDictionary> stream_opts;
    for (unsigned i = 0; i < ic->nb_streams; i++)
      stream_opts.push_back(
          FilterCodecOpts(g.codec_opts, ic->streams[i]->codecpar->codec_id, ic, ic->streams[i], nullptr));
    if (FOnBeforeFindStreamInfo) FOnBeforeFindStreamInfo(this, ic);
    TDictionaryArray probe_opts;
    for (TDictionary& d : stream_opts) probe_opts.items.push_back(d.Release());
    {
      TWatchdogStamp watch(FLastRead);
      // Probing reads until it has seen enough, so it waits for packets: a
      // live source that answered "try again" at once would be asked again
      // and again, a core busy for as long as the probing lasts. Its wait
      // still ends on the interrupt callback.
      const int nonblock = ic->flags & AVFMT_FLAG_NONBLOCK;
      ic->flags &= ~AVFMT_FLAG_NONBLOCK;
      ret = ff::avformat_find_stream_info(ic, probe_opts.items.empty() ? nullptr : probe_opts.items.data());
      ic->flags |= nonblock;
    }
    if (ret < 0) {
      Fail(ret, llFatal, "%s: could not find codec parameters", filename);
      if (ic->nb_streams == 0) return ret;
    }
  }

  if (o.ss != AV_NOPTS_VALUE && o.sseof != AV_NOPTS_VALUE) {
    log->Log(this, llWarning, "Cannot use -ss and -sseof both, using -ss for %s", filename);
    o.sseof = AV_NOPTS_VALUE;
  }
  if (o.sseof != AV_NOPTS_VALUE) {
    if (o.sseof >= 0) return Fail(AVERROR(EINVAL), llError, "-sseof value must be negative; aborting");
    if (ic->duration > 0) {
      o.ss = o.sseof + ic->duration;
      if (o.ss < 0) {
        log->Log(this, llWarning, "-sseof value seeks to before start of file %s; ignored", filename);
        o.ss = AV_NOPTS_VALUE;
      }
    } else {
      log->Log(this, llWarning, "Cannot use -sseof, duration of %s not known", filename);
    }
  }

  // From here on a failure or an exception takes back what this open added.
  const size_t nb_files = Finput_files.size();
  const size_t nb_streams = Finput_streams.size();
  const int64_t input_duration = FInputDuration;
  TScopeExit rollback([&] {
    Finput_streams.resize(nb_streams);
    Finput_files.resize(nb_files);
    FInputDuration = input_duration;
  });

  int64_t timestamp = o.ss == AV_NOPTS_VALUE ? 0 : o.ss;
  if (ic->duration != AV_NOPTS_VALUE) FInputDuration = std::max(FInputDuration, ic->duration - timestamp);
  if (!o.seek_timestamp && ic->start_time != AV_NOPTS_VALUE) timestamp += ic->start_time;
  if (o.ss != AV_NOPTS_VALUE) {
    int64_t seek_timestamp = timestamp;
    if (!(ic->iformat->flags & AVFMT_SEEK_TO_PTS)) {
      // Streams with B-frame delay: decoding times run ahead of
      // presentation times, so the seek aims a little earlier.
      bool dts_heuristic = false;
      for (unsigned i = 0; i < ic->nb_streams; i++)
        if (ic->streams[i]->codecpar->video_delay) dts_heuristic = true;
      if (dts_heuristic) seek_timestamp -= 3 * AV_TIME_BASE / 23;
    }
    {
      TWatchdogStamp watch(FLastRead);
      ret = ff::avformat_seek_file(ic, -1, INT64_MIN, seek_timestamp, seek_timestamp, 0);
    }
    if (ret < 0)
      log->Log(this, llWarning, "%s: could not seek to position %0.3f", filename,
               static_cast<double>(timestamp) / AV_TIME_BASE);
  }

  AddInputStreams(o, ic);

  const int file_index = static_cast<int>(Finput_files.size());
  ff::av_dump_format(ic, file_index, filename, 0);
  auto file = std::make_unique<TInputFile>();
  file->ctx = std::move(input);
  file->memory_io = std::move(memory_io);
  file->pipe_io = std::move(pipe_io);
  file->ist_index = static_cast<int>(nb_streams);
  file->loop = o.stream_loop;
  file->start_time = o.ss;
  file->seek_timestamp = o.seek_timestamp;
  file->recording_time = o.t;
  file->input_ts_offset = o.itsoffset;
  file->ts_offset =
      o.itsoffset - (Fcopy_ts ? (Fstart_at_zero && ic->start_time != AV_NOPTS_VALUE ? ic->start_time : 0) : timestamp);
  file->nb_streams = static_cast<int>(ic->nb_streams);
  file->nb_streams_warn = static_cast<int>(ic->nb_streams);
  file->rate_emu = o.re;
  file->accurate_seek = o.accurate_seek;
  if (o.re) Frate_emu = o.re;
  Finput_files.push_back(std::move(file));

  std::vector<const TDictionary*> used;
  for (size_t i = nb_streams; i < Finput_streams.size(); i++) used.push_back(&Finput_streams[i]->decoder_opts);
  ret = CheckUnusedCodecOptions(o, true, file_index, AFileName, used);
  if (ret < 0) return ret;

  DumpAttachments(o, ic);

  rollback.Dismiss();
  Finput_stream_potentially_available = 1;
  return file_index;
}

int TCustomFFmpegFiles::GuessTargetNorm() {
  // A video stream whose time base is that of 25 or 29.97/23.976 frames per
  // second tells the norm, as the FFmpeg tool guesses it.
  for (const auto& file : Finput_files) {
    AVFormatContext* ic = file->ctx.get();
    for (unsigned i = 0; i < ic->nb_streams; i++) {
      const AVStream* st = ic->streams[i];
      if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || st->time_base.num <= 0) continue;
      const int64_t fr = st->time_base.den * 1000LL / st->time_base.num;
      if (fr == 25000) {
        CurrentLogger()->Log(this, llInfo, "Assuming %s for target.", "PAL");
        return 0;
      }
      if (fr == 29970 || fr == 23976) {
        CurrentLogger()->Log(this, llInfo, "Assuming %s for target.", "NTSC");
        return 1;
      }
    }
  }
  return -1;
}
