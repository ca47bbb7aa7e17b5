// Initialisation of a run: decoders, the outputs that need no filtered
// frame, program discards, headers of stream-less outputs, and the stream
// mapping in the log.
#include <cstring>

#include "foundation/Format.h"
#include "foundation/logger/Logger.h"
#include "transcode/run/CustomFFmpeg.h"
#include "transcode/run/RunSupport.h"

// Sets a run up in stages: decoders, then outputs without a filter graph, then program discards
// and the headers of files without streams. The first negative result skips the stages after it,
// but the stream mapping is still logged before the error is reported and returned. The mapping
// finds an output's input through source_index, which is why single-input graphs pass theirs on
// before anything is opened. Outputs fed by a graph are left to TranscodeStep, which initialises
// them once their graph is configured.
int TCustomFFmpeg::TranscodeInit() {
  int ret = 0;
  std::string error;

  // The session description is printed only when every output is RTP.
  for (auto& of : Foutput_files)
    if (std::strcmp(of->ctx->oformat->name, "rtp") != 0) Fwant_sdp = 0;

  // A graph with one input is fed by that stream: its outputs report it as
  // their source (for the frame-rate logic and the stream mapping).
  for (auto& fg : Ffiltergraphs) {
    if (fg->inputs.size() != 1) continue;
    const TInputStream* ist = fg->inputs[0]->ist;
    for (auto& ofilter : fg->outputs) {
      // An index that is already set is kept; only a negative one, meaning no source yet, is
      // filled in.
      if (!ofilter->ost || ofilter->ost->source_index >= 0) continue;
      for (int k = static_cast<int>(Finput_streams.size()) - 1; k >= 0; --k)
        if (Finput_streams[k].get() == ist) {
          ofilter->ost->source_index = k;
          break;
        }
    }
  }

  for (auto& ist : Finput_streams) {
    ret = OpenDecoder(*ist, error);
    if (ret < 0) {
      // No output will be written after a failed decoder, so encoder contexts that exist by now
      // are closed and leave FEncoderList.
      for (auto& ost : Foutput_streams)
        if (ost->encoding_needed && ost->enc_ctx) {
          ff::avcodec_close(ost->enc_ctx.get());
          FEncoderList.Remove(ost.get());
        }
      break;
    }
  }

  // Streams fed by a graph wait for their first filtered frame.
  if (ret >= 0)
    for (auto& ost : Foutput_streams) {
      if (ost->filter) continue;
      ret = InitOutputStream(*ost, error);
      if (ret < 0) break;
    }

  if (ret >= 0) {
    for (auto& ifile : Finput_files) {
      AVFormatContext* ic = ifile->ctx.get();
      for (unsigned j = 0; j < ic->nb_programs; ++j) {
        AVProgram* program = ic->programs[j];
        // A program is kept as soon as one of its streams is in use; one with no streams at all
        // stays discarded.
        AVDiscard discard = AVDISCARD_ALL;
        // The program's stream numbers count within its own file, so ist_index shifts them into
        // the common list: with ist_index 3, stream 1 is Finput_streams[4].
        for (unsigned k = 0; k < program->nb_stream_indexes; ++k)
          if (!Finput_streams[ifile->ist_index + program->stream_index[k]]->discard) {
            discard = AVDISCARD_DEFAULT;
            break;
          }
        program->discard = discard;
      }
    }

    for (size_t i = 0; i < Foutput_files.size(); ++i) {
      AVFormatContext* oc = Foutput_files[i]->ctx.get();
      // Without streams, no InitOutputStream call above concerned this file, so its header is
      // requested here.
      if ((oc->oformat->flags & AVFMT_NOSTREAMS) && oc->nb_streams == 0) {
        ret = WriteHeaderIfReady(static_cast<int>(i));
        if (ret < 0) break;
      }
    }
  }

  LogStreamMapping();

  if (ret < 0) {
    if (!error.empty()) {
      FLastErrMsg = error;
      CurrentLogger()->Log(this, llError, "%s", error.c_str());
    } else {
      // A failed header leaves no text in error, so the message is made from the code.
      CurrentLogger()->Log(this, llError, "%s", ErrorText(ret).c_str());
    }
    return ret;
  }
  return 0;
}

// Inputs of complex graphs are listed first, then one line per output; a codec, stream or source
// that is absent prints as "?", since this also runs after a failed start.
void TCustomFFmpeg::LogStreamMapping() {
  TRIZurora* log = CurrentLogger();
  log->Log(this, llInfo, "Stream mapping:");
  const bool severalGraphs = Ffiltergraphs.size() > 1;

  for (auto& ist : Finput_streams)
    for (TInputFilter* ifilter : ist->filters) {
      // Simple graphs are left to the output loop, which shows them as a direct stream-to-stream
      // line.
      if (FilterGraphIsSimple(*ifilter->graph)) continue;
      std::string line = Format("  Stream #%d:%d (%s) -> %s", ist->file_index, ist->st->index,
                                ist->dec ? ist->dec->name : "?", ifilter->name.c_str());
      if (severalGraphs) line += Format(" (graph %d)", ifilter->graph->index);
      log->Log(this, llInfo, "%s", line.c_str());
    }

  for (auto& ost : Foutput_streams) {
    const AVMediaType type = ost->st ? ost->st->codecpar->codec_type : AVMEDIA_TYPE_UNKNOWN;
    std::string line;
    if (!ost->attachment_filename.empty()) {
      line = Format("  File %s -> Stream #%d:%d", ost->attachment_filename.c_str(), ost->file_index, ost->index);
    } else if (ost->filter && !FilterGraphIsSimple(*ost->filter->graph)) {
      line = "  " + ost->filter->name;
      if (severalGraphs) line += Format(" (graph %d)", ost->filter->graph->index);
      line += Format(" -> Stream #%d:%d (%s)", ost->file_index, ost->index, ost->enc ? ost->enc->name : "?");
      line += Format(" (%s)", MediaTypeLabel(type));
    } else {
      // Copies and simple graphs both end up here.
      const TInputStream* ist = InputStreamOf(*ost);
      if (ist)
        line = Format("  Stream #%d:%d -> #%d:%d", ist->file_index, ist->st->index, ost->file_index, ost->index);
      else
        line = Format("  Stream ? -> #%d:%d", ost->file_index, ost->index);
      // The sync stream is worth a mention only when it differs from the source.
      if (ist && ost->sync_ist && ost->sync_ist != ist)
        line += Format(" [sync #%d:%d]", ost->sync_ist->file_index, ost->sync_ist->st->index);
      if (ost->stream_copy) {
        line += " (copy)";
      } else {
        // Gives the codec's general name and the implementation's own: libx264 prints as "h264
        // (libx264)", while a decoder named just like its codec prints as "h264 (native)".
        auto names = [](const AVCodec* ACodec, const char*& ACodecName, const char*& AName) {
          ACodecName = "?";
          AName = "?";
          if (!ACodec) return;
          AName = ACodec->name;
          if (const AVCodecDescriptor* desc = ff::avcodec_descriptor_get(ACodec->id)) ACodecName = desc->name;
          if (std::strcmp(AName, ACodecName) == 0) AName = "native";
        };
        const char *inCodec, *decoder, *outCodec, *encoder;
        names(ist ? ist->dec : nullptr, inCodec, decoder);
        names(ost->enc, outCodec, encoder);
        line += Format(" (%s (%s) -> %s (%s))", inCodec, decoder, outCodec, encoder);
      }
      line += Format(" (%s)", MediaTypeLabel(type));
    }
    log->Log(this, llInfo, "%s", line.c_str());
  }
}

// Returns null when source_index is negative or past the list, so callers must check; the stream
// stays owned by Finput_streams.
TInputStream* TCustomFFmpeg::InputStreamOf(const TOutputStream& AStream) const {
  if (AStream.source_index < 0 || AStream.source_index >= static_cast<int>(Finput_streams.size())) return nullptr;
  return Finput_streams[AStream.source_index].get();
}
