// The main loop of a run: choosing the output stream that is furthest
// behind, one step of reading, decoding, filtering and encoding for it, the
// drain at the end, and the release of everything a run used.
#include <cinttypes>
#include <cstdio>

#include "foundation/EngineError.h"
#include "foundation/Format.h"
#include "foundation/binding/FFLoader.h"
#include "foundation/logger/Logger.h"
#include "transcode/run/CustomFFmpeg.h"

void TCustomFFmpeg::TranscodeLoop() {
  const int64_t timerStart = ff::av_gettime_relative();
  // Every stream starts now, whether or not its file emulates the rate.
  for (auto& ist : Finput_streams) ist->start = timerStart;

  while (!FBroken) {
    FSuspender.Wait();
    const int64_t curTime = ff::av_gettime_relative();
    ApplyRateEmuRequest();
    if (!NeedOutput()) {
      CurrentLogger()->Log(this, llVerbose, "No more output streams to write to, finishing.");
      break;
    }
    const int ret = TranscodeStep();
    EngineAssert(ret != AVERROR(EAGAIN), "TranscodeStep() != AVERROR(EAGAIN)");
    if (ret < 0 && ret != AVERROR_EOF) {
      CurrentLogger()->Log(this, llError, "%s", ErrorText("Error while filtering", ret).c_str());
      break;
    }
    PrintReport(false, timerStart, curTime);
  }

  // The decoders give up what they hold; their frames go through the graphs
  // to the encoders.
  for (auto& ist : Finput_streams)
    if (!Finput_files[ist->file_index]->eof_reached) ProcessInputPacket(*ist, nullptr, false);
  FlushEncoders();
  // Copies whose input did not end (a stop, a time limit, another stream
  // that ended the file) still hold packets in their bitstream filters;
  // after a failed write the muxer takes no more.
  if (FWriteError.empty())
    for (auto& ost : Foutput_streams)
      if (ost->stream_copy && ost->source_index >= 0) CopyPacket(*Finput_streams[ost->source_index], *ost, nullptr);

  // The trailers follow the encoder flush, or the last packets are lost.
  int trailerFailures = 0;
  for (size_t i = 0; i < Foutput_files.size(); ++i) {
    TOutputFile& of = *Foutput_files[i];
    FLastWrite = ff::av_gettime_relative();
    if (!of.header_written) {
      CurrentLogger()->Log(this, llError,
                           "Nothing was written into output file %d (%s), because at least one of its streams "
                           "received no packets.",
                           static_cast<int>(i), of.ctx->url);
      // A file whose header failed is lost: the run must not report success.
      if (i < FHeaderFailed.size() && FHeaderFailed[i]) ++trailerFailures;
      continue;
    }
    const int ret = ff::av_write_trailer(of.ctx.get());
    if (ret < 0) {
      FLastErrMsg = ErrorText(Format("Error writing trailer of %s", of.ctx->url), ret);
      CurrentLogger()->Log(this, llError, "%s", FLastErrMsg.Get().c_str());
      if (Fexit_on_error) throw FFmpegException(FLastErrMsg);
      ++trailerFailures;
    }
  }

  PrintReport(true, timerStart, ff::av_gettime_relative());

  for (auto& ost : Foutput_streams)
    if (ost->encoding_needed) {
      CloseEncoder(*ost);
      FEncoderList.Remove(ost.get());
    }
  for (auto& ist : Finput_streams)
    if (ist->decoding_needed) {
      CloseDecoder(*ist);
      FDecoderList.Remove(ist.get());
    }
  HWDeviceFreeAll();

  const std::string errorRate = DecodeErrorRateText();
  FFinished = !FBroken && trailerFailures == 0 && FWriteError.empty() && errorRate.empty();
  TranscodeCleanup();
  if (!FWriteError.empty()) {
    FLastErrMsg = FWriteError;
    throw FFmpegException(FWriteError);
  }
  if (trailerFailures) throw FFmpegException("At least one output file failed to be written trailer");
  if (!errorRate.empty()) {
    FLastErrMsg = errorRate;
    CurrentLogger()->Log(this, llError, "%s", errorRate.c_str());
    throw FFmpegException(errorRate);
  }
}

std::string TCustomFFmpeg::DecodeErrorRateText() const {
  const uint64_t decoded = Fdecode_error_stat[0];
  const uint64_t failed = Fdecode_error_stat[1];
  // The files are whole by now; what fails is the promise that the input
  // was read well enough.
  if (static_cast<double>(decoded + failed) * Fmax_error_rate >= static_cast<double>(failed)) return {};
  return Format("%" PRIu64 " of %" PRIu64 " frames failed to decode, more than -max_error_rate %g allows", failed,
                decoded + failed, static_cast<double>(Fmax_error_rate));
}

int TCustomFFmpeg::TranscodeStep() {
  TOutputStream* ost = ChooseOutput();
  if (!ost) {
    if (GotEagain()) {
      ResetEagain();
      ff::av_usleep(10000);
      return 0;
    }
    CurrentLogger()->Log(this, llVerbose, "No more inputs to read from, finishing.");
    return AVERROR_EOF;
  }

  TFilterGraph* graph = ost->filter ? ost->filter->graph : nullptr;
  if (graph && !FilterGraphIsConfigured(*graph) && FilterGraphHasAllInputFormats(*graph)) {
    const int ret = WithGraphs([&] { return ConfigureFilterGraph(*graph); });
    if (ret < 0) {
      CurrentLogger()->Log(this, llError, "Error reinitializing filters!");
      return ret;
    }
  }

  TInputStream* ist = nullptr;
  if (graph && FilterGraphIsConfigured(*graph)) {
    if (!ost->initialized) {
      std::string error;
      if (InitOutputStream(*ost, error) < 0) FailInitOutputStream(*ost, error);
    }
    const int ret = TranscodeFromFilter(*graph, ist);
    if (ret < 0) return ret;
    if (!ist) return 0;
  } else if (graph) {
    for (auto& ifilter : graph->inputs)
      if (!ifilter->ist->got_output && !Finput_files[ifilter->ist->file_index]->eof_reached) {
        ist = ifilter->ist;
        break;
      }
    if (!ist) {
      ost->inputs_done = 1;
      return 0;
    }
  } else {
    EngineAssert(ost->source_index >= 0, "ost->source_index >= 0");
    ist = Finput_streams[ost->source_index].get();
  }

  const int ret = ProcessInput(ist->file_index);
  if (ret == AVERROR(EAGAIN)) {
    if (Finput_files[ist->file_index]->eagain) ost->unavailable = 1;
    return 0;
  }
  if (ret < 0) return ret == AVERROR_EOF ? 0 : ret;
  return ReapFilters(false);
}

int TCustomFFmpeg::TranscodeFromFilter(TFilterGraph& AGraph, TInputStream*& ABest) {
  ABest = nullptr;
  int ret = WithGraphs([&] { return ff::avfilter_graph_request_oldest(AGraph.graph.get()); });
  if (ret >= 0) return ReapFilters(false);

  if (ret == AVERROR_EOF) {
    // The last frames leave the graph before its outputs close: a closed
    // stream drops what it is given.
    ret = ReapFilters(true);
    for (auto& ofilter : AGraph.outputs)
      if (ofilter->ost) CloseOutputStream(*ofilter->ost);
    return ret;
  }
  if (ret != AVERROR(EAGAIN)) return ret;

  int mostRequests = 0;
  for (auto& ifilter : AGraph.inputs) {
    TInputStream* ist = ifilter->ist;
    const TInputFile& file = *Finput_files[ist->file_index];
    if (file.eagain || file.eof_reached) continue;
    const int requests = static_cast<int>(ff::av_buffersrc_get_nb_failed_requests(ifilter->filter));
    if (requests > mostRequests) {
      mostRequests = requests;
      ABest = ist;
    }
  }
  if (!ABest)
    for (auto& ofilter : AGraph.outputs)
      if (ofilter->ost) ofilter->ost->unavailable = 1;
  return 0;
}

TOutputStream* TCustomFFmpeg::ChooseOutput() {
  int64_t minPosition = INT64_MAX;
  TOutputStream* chosen = nullptr;
  for (size_t i = 0; i < Foutput_streams.size(); ++i) {
    TOutputStream* ost = Foutput_streams[i].get();
    // The muxer's own current timestamp is internal in this library
    // generation; the last written decoding time stands for it.
    int64_t position;
    if (ost->last_mux_dts == AV_NOPTS_VALUE) {
      CurrentLogger()->Log(this, llDebug,
                           "cur_dts is invalid st:%d (%d) [init:%d i_done:%d finish:%d] (this is harmless if it "
                           "occurs once at the start per stream)",
                           ost->st->index, ost->st->id, ost->initialized, ost->inputs_done, ost->finished);
      position = INT64_MIN;
    } else {
      position = ff::av_rescale_q(ost->last_mux_dts, ost->st->time_base, AV_TIME_BASE_Q);
    }
    // A stream still waiting for its first input comes first; once its
    // input has answered "try again" the loop pauses before asking again,
    // as it does for streams under way, instead of asking without pause.
    if (!ost->initialized && !ost->inputs_done) return ost->unavailable ? nullptr : ost;
    if (!ost->finished && position < minPosition) {
      minPosition = position;
      chosen = ost->unavailable ? nullptr : ost;
    }
  }
  return chosen;
}

bool TCustomFFmpeg::NeedOutput() {
  for (auto& ost : Foutput_streams) {
    TOutputFile& of = *Foutput_files[ost->file_index];
    AVFormatContext* oc = of.ctx.get();
    if (ost->finished || (oc->pb && static_cast<uint64_t>(ff::avio_seek(oc->pb, 0, SEEK_CUR)) >= of.limit_filesize))
      continue;
    if (ost->frame_number >= ost->max_frames) {
      for (unsigned j = 0; j < oc->nb_streams; ++j) CloseOutputStream(*Foutput_streams[of.ost_index + j]);
      continue;
    }
    return true;
  }
  return false;
}

bool TCustomFFmpeg::GotEagain() const {
  for (auto& ifile : Finput_files)
    if (ifile->eagain) return true;
  for (auto& ost : Foutput_streams)
    if (ost->unavailable) return true;
  return false;
}

void TCustomFFmpeg::ResetEagain() {
  for (auto& ifile : Finput_files) ifile->eagain = 0;
  for (auto& ost : Foutput_streams) ost->unavailable = 0;
}

void TCustomFFmpeg::CloseEncoder(TOutputStream& AStream) {
  if (AStream.encoding_needed && AStream.enc_ctx) ff::av_freep(&AStream.enc_ctx->stats_in);
}

void TCustomFFmpeg::CloseDecoder(TInputStream& AStream) {
  if (!AStream.decoding_needed || !AStream.dec_ctx) return;
  ff::avcodec_close(AStream.dec_ctx.get());
  if (AStream.hwaccel_uninit) AStream.hwaccel_uninit(AStream.dec_ctx.get());
}

void TCustomFFmpeg::TranscodeCleanup() {
  FDecoderList.CloseAll([this](TInputStream& AStream) { CloseDecoder(AStream); });
  FEncoderList.CloseAll([this](TOutputStream& AStream) { CloseEncoder(AStream); });
  for (auto& ost : Foutput_streams) {
    if (ost->logfile && std::fclose(ost->logfile.release()) != 0)
      CurrentLogger()->Log(this, llError, "Error closing logfile, loss of information possible");
    ost->forced_kf_pts.clear();
    ost->forced_kf_count = 0;
    ost->avfilter.clear();
    ost->disposition.clear();
    ost->encoder_opts.Reset();
    ost->sws_dict.Reset();
    ost->swr_opts.Reset();
    ost->resample_opts.Reset();
  }
  FTranscodeCleanuped = true;
}

void TCustomFFmpeg::ClearTask() {
  FFLoader().CheckLibAV(EncoderLibraries);
  if (FTranscodeInitialized && !FTranscodeCleanuped) TranscodeCleanup();
  ReleaseTaskData();
  FreeHookBuffers();
}

void TCustomFFmpeg::ReleaseTaskData() {
  {
    std::lock_guard<std::recursive_mutex> graphs(FGraphLock);
    Ffiltergraphs.clear();
  }
  Fsubtitle_out.reset();
  // What describes the files to other threads lets go of them first; the
  // lists are emptied under their lock, so a reader sees them whole or
  // empty.
  ReleasingFiles();
  std::lock_guard<std::mutex> files(FFilesLock);
  FreeOutputStreams();
  // Closing an output that never received a byte also removes its empty
  // file.
  Foutput_files.clear();
  Finput_files.clear();
  Finput_streams.clear();
  if (Fvstats_file && std::fclose(Fvstats_file.release()) != 0)
    CurrentLogger()->Log(this, llError, "Error closing vstats file, loss of information possible");
}
