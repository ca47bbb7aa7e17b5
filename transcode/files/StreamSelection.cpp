// Which input streams an output gets: the "-map" entries matched against
// the opened inputs, or the automatic choice of the best video, audio,
// subtitle and data stream.
#include <cstring>

#include "foundation/logger/Logger.h"
#include "transcode/files/CustomFFmpegFiles.h"

namespace {

// A "-map" entry resolved to one input stream, or a filter-graph label.
struct TResolvedMap {
  // Entries are switched off rather than erased; the second pass of MapStreams skips them.
  int disabled = 0;
  // Stays -1 for a label entry, so linklabel must be tested before any index is used.
  int file_index = -1;
  // Counts within its own file. Adding that file's ist_index gives the position in Finput_streams.
  int stream_index = -1;
  int sync_file_index = -1;
  int sync_stream_index = -1;
  // Not empty only for a filter-graph output.
  std::string linklabel;
};

// Score weights of the automatic selection: probed streams first, then the
// "default" disposition, then the size (pixels or channels).
constexpr int64_t kProbedBonus = 100000000;
// Worth five million pixels: a default 640x360 stream scores 5,230,400 and beats a plain 1920x1080
// one at 2,073,600, while a plain 3840x2160 one at 8,294,400 still comes out ahead.
constexpr int64_t kDefaultBonus = 5000000;

// libavformat raises this flag when it has read packets of the stream. The result is multiplied
// into the scores as 0 or 1.
bool WasProbed(const AVStream* st) { return (st->event_flags & AVSTREAM_EVENT_FLAG_NEW_PACKETS) != 0; }

}  // namespace

// A single map entry turns the automatic choice off entirely, even if every map is later disabled.
void TCustomFFmpegFiles::SelectStreams(TFileOptions& o, AVFormatContext* oc, const std::string& AFileName) {
  if (o.stream_maps.empty())
    SelectStreamsAutomatically(o, oc, AFileName);
  else
    MapStreams(o, oc);
}

// Works in two passes: the entries are first resolved into a list, and only then are streams
// created. A negative map can therefore take back earlier ones before anything exists in the
// output. Output streams follow the order of the list.
void TCustomFFmpegFiles::MapStreams(TFileOptions& o, AVFormatContext* oc) {
  const int nb_input_files = static_cast<int>(Finput_files.size());
  std::vector<TResolvedMap> maps;
  for (const TStreamMapEntry& entry : o.stream_maps) {
    // Labels are looked up in the second pass; the file and stream checks below do not apply to
    // them.
    if (!entry.linklabel.empty()) {
      TResolvedMap m;
      m.disabled = entry.disabled;
      m.linklabel = entry.linklabel;
      maps.push_back(m);
      continue;
    }
    int sync_file = -1, sync_stream = -1;
    if (entry.sync_file_index >= 0) {
      if (entry.sync_file_index >= nb_input_files) RaiseFatal("Invalid sync file index: %d.", entry.sync_file_index);
      sync_file = entry.sync_file_index;
      AVFormatContext* s = Finput_files[sync_file]->ctx.get();
      // Takes the first stream that fits and stops there, since only one can be the reference.
      for (unsigned i = 0; i < s->nb_streams && sync_stream < 0; i++)
        if (CheckStreamSpecifier(s, s->streams[i], entry.sync_specifier.c_str()) == 1)
          sync_stream = static_cast<int>(i);
      if (sync_stream < 0)
        RaiseFatal("Sync stream specification in map %s does not match any streams.", entry.arg.c_str());
      if (Finput_streams[Finput_files[sync_file]->ist_index + sync_stream]->user_set_discard == AVDISCARD_ALL)
        RaiseFatal("Sync stream specification in map %s matches a disabled input stream.", entry.arg.c_str());
    }
    if (entry.file_index >= nb_input_files) RaiseFatal("Invalid input file index: %d.", entry.file_index);
    AVFormatContext* s = Finput_files[entry.file_index]->ctx.get();
    if (entry.disabled) {
      // A negative map takes back the earlier maps it matches.
      for (TResolvedMap& m : maps)
        if (m.linklabel.empty() && m.file_index == entry.file_index &&
            CheckStreamSpecifier(s, s->streams[m.stream_index], entry.specifier.c_str()) > 0)
          m.disabled = 1;
      // Only entries already in the list are affected: "0" followed by "-0:a" drops the audio of
      // file 0, while the reverse order keeps it. A negative map that matches nothing passes
      // silently.
      continue;
    }
    bool matched = false;
    bool disabled = false;
    // Every match adds an entry in stream order. A stream matched by two maps is listed twice and
    // so gets two output streams.
    for (unsigned i = 0; i < s->nb_streams; i++) {
      if (CheckStreamSpecifier(s, s->streams[i], entry.specifier.c_str()) <= 0) continue;
      // A map over several streams takes those still enabled.
      if (Finput_streams[Finput_files[entry.file_index]->ist_index + i]->user_set_discard == AVDISCARD_ALL) {
        // Remembered only to choose the clearer message below when nothing else matched.
        disabled = true;
        continue;
      }
      TResolvedMap m;
      m.file_index = entry.file_index;
      m.stream_index = static_cast<int>(i);
      // Without an explicit reference the stream is synchronised to itself.
      m.sync_file_index = sync_file >= 0 ? sync_file : entry.file_index;
      m.sync_stream_index = sync_file >= 0 ? sync_stream : static_cast<int>(i);
      maps.push_back(m);
      matched = true;
    }
    // Having skipped disabled streams is no error as long as one enabled stream matched. The
    // trailing "?" turns both failures into a log line.
    if (!matched) {
      if (!entry.allow_unused && disabled)
        RaiseFatal("Stream map \"%s\" matches disabled streams.\r\nTo ignore this, add a trailing \"?\" to the map.",
                   entry.arg.c_str());
      if (!entry.allow_unused)
        RaiseFatal("Stream map \"%s\" matches no streams.\r\nTo ignore this, add a trailing \"?\" to the map.",
                   entry.arg.c_str());
      CurrentLogger()->Log(this, llVerbose, "Stream map \"%s\" matches no streams; ignoring.", entry.arg.c_str());
    }
  }

  for (const TResolvedMap& map : maps) {
    if (map.disabled) continue;
    if (!map.linklabel.empty()) {
      TOutputFilter* ofilter = nullptr;
      for (auto& graph : Ffiltergraphs) {
        // An output that already has a stream is passed over, so a label cannot claim it again.
        // The inner break leaves only this graph's loop; the test after it ends the search over
        // graphs.
        for (auto& out : graph->outputs)
          if (!out->ost && out->out_tmp && out->out_tmp->name && map.linklabel == out->out_tmp->name) {
            ofilter = out.get();
            break;
          }
        if (ofilter) break;
      }
      if (!ofilter)
        RaiseFatal(
            "Output with label \"%s\" does not exist in any defined filter graph, or was already used elsewhere.",
            map.linklabel.c_str());
      InitOutputFilter(*ofilter, o, oc);
      continue;
    }
    // If file 1 starts at input stream 2, its stream 1 is number 3 in the task's list.
    const int src_idx = Finput_files[map.file_index]->ist_index + map.stream_index;
    TInputStream& ist = *Finput_streams[src_idx];
    if (ist.user_set_discard == AVDISCARD_ALL)
      RaiseFatal("Stream #%d:%d is disabled and cannot be mapped.", map.file_index, map.stream_index);
    const AVMediaType type = ist.st->codecpar->codec_type;
    // The switches that turn off a media type win over an explicit map, without a message.
    // Filter-graph outputs were handled above and do not come through here.
    if ((o.sn && type == AVMEDIA_TYPE_SUBTITLE) || (o.an && type == AVMEDIA_TYPE_AUDIO) ||
        (o.vn && type == AVMEDIA_TYPE_VIDEO) || (o.dn && type == AVMEDIA_TYPE_DATA))
      continue;

    TOutputStream* ost = nullptr;
    switch (type) {
      case AVMEDIA_TYPE_VIDEO:
        ost = NewVideoStream(o, oc, src_idx);
        break;
      case AVMEDIA_TYPE_AUDIO:
        ost = NewAudioStream(o, oc, src_idx);
        break;
      case AVMEDIA_TYPE_SUBTITLE:
        ost = NewSubtitleStream(o, oc, src_idx);
        break;
      case AVMEDIA_TYPE_DATA:
        ost = NewDataStream(o, oc, src_idx);
        break;
      case AVMEDIA_TYPE_ATTACHMENT:
        ost = NewAttachmentStream(o, oc, src_idx);
        break;
      default:
        // Only the type "unknown" can be copied on request. Anything else that reaches this point
        // is refused or, with the ignore switch, logged and left without an output stream.
        if (type == AVMEDIA_TYPE_UNKNOWN && Fcopy_unknown_streams) {
          ost = NewUnknownStream(o, oc, src_idx);
          break;
        }
        if (!Fignore_unknown_streams)
          RaiseFatal(
              "Cannot map stream #%d:%d - unsupported type.\r\nIf you want unsupported types ignored instead of "
              "failing, please use the -ignore_unknown option\r\nIf you want them copied, please use -copy_unknown",
              map.file_index, map.stream_index);
        CurrentLogger()->Log(this, llWarning, "Cannot map stream #%d:%d - unsupported type.", map.file_index,
                             map.stream_index);
        break;
    }
    // Null when an unsupported type was ignored. This must follow the creation, because
    // NewOutputStream sets sync_ist to the source itself.
    if (ost) ost->sync_ist = Finput_streams[Finput_files[map.sync_file_index]->ist_index + map.sync_stream_index].get();
  }
}

// Picks at most one stream of each type across all inputs together, and creates them in the order
// video, audio, subtitle, data. A type without a suitable stream is simply left out; nothing is
// raised here.
void TCustomFFmpegFiles::SelectStreamsAutomatically(TFileOptions& o, AVFormatContext* oc,
                                                    const std::string& AFileName) {
  const std::string library_name = FileNameForLibrary(AFileName);
  const int nb_input_streams = static_cast<int>(Finput_streams.size());

  // Video: the largest picture, probed and "default" streams first. A
  // container that takes attached pictures as video (APIC) wants only them;
  // any other one ranks them last.
  if (!o.vn &&
      ff::av_guess_codec(oc->oformat, nullptr, library_name.c_str(), nullptr, AVMEDIA_TYPE_VIDEO) != AV_CODEC_ID_NONE) {
    // Usually a plain yes or no, but muxers such as MP3 answer with the tag APIC for picture
    // codecs.
    const int qcr = ff::avformat_query_codec(oc->oformat, oc->oformat->video_codec, 0);
    constexpr int kApic = MKTAG('A', 'P', 'I', 'C');
    // A score must exceed 0, so a stream of unknown size that was neither probed nor marked
    // default is not chosen.
    int64_t best_score = 0;
    int idx = -1;
    for (int i = 0; i < nb_input_streams; i++) {
      const TInputStream& ist = *Finput_streams[i];
      const AVStream* st = ist.st;
      if (ist.user_set_discard == AVDISCARD_ALL || st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
      const bool attached_pic = st->disposition & AV_DISPOSITION_ATTACHED_PIC;
      int64_t score = static_cast<int64_t>(st->codecpar->width) * st->codecpar->height + kProbedBonus * WasProbed(st) +
                      kDefaultBonus * !!(st->disposition & AV_DISPOSITION_DEFAULT);
      // Replaces the whole score, bonuses included, so a cover picture wins only if no video
      // stream scores above 1.
      if (qcr != kApic && attached_pic) score = 1;
      // Strictly greater, so among equals the first stream wins.
      if (score > best_score) {
        // Tested before best_score is raised; otherwise a refused video stream would set a bar
        // that the cover pictures could not pass.
        if (qcr == kApic && !attached_pic) continue;
        best_score = score;
        idx = i;
      }
    }
    if (idx >= 0) NewVideoStream(o, oc, idx);
  }

  // Audio: the most channels, probed and "default" streams first.
  if (!o.an &&
      ff::av_guess_codec(oc->oformat, nullptr, library_name.c_str(), nullptr, AVMEDIA_TYPE_AUDIO) != AV_CODEC_ID_NONE) {
    int64_t best_score = 0;
    int idx = -1;
    for (int i = 0; i < nb_input_streams; i++) {
      const TInputStream& ist = *Finput_streams[i];
      const AVStream* st = ist.st;
      if (ist.user_set_discard == AVDISCARD_ALL || st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
      // The channel count decides only between streams with equal bonuses: a default stereo stream
      // at 5,000,002 beats a plain one with six channels.
      const int64_t score = st->codecpar->ch_layout.nb_channels + kProbedBonus * WasProbed(st) +
                            kDefaultBonus * !!(st->disposition & AV_DISPOSITION_DEFAULT);
      if (score > best_score) {
        best_score = score;
        idx = i;
      }
    }
    if (idx >= 0) NewAudioStream(o, oc, idx);
  }

  // Subtitles: the first stream whose kind (text or bitmap) the container's
  // encoder takes, or any with a subtitle encoder named.
  const std::string* subtitle_codec_name = CodecNameForType(o, 's');
  // Null when the container has no default subtitle codec or its encoder is not built in. A codec
  // named by the user still lets the search run.
  const AVCodec* output_codec = ff::avcodec_find_encoder(oc->oformat->subtitle_codec);
  if (!o.sn && (output_codec || subtitle_codec_name)) {
    const AVCodecDescriptor* output_descriptor = output_codec ? ff::avcodec_descriptor_get(output_codec->id) : nullptr;
    for (int i = 0; i < nb_input_streams; i++) {
      const TInputStream& ist = *Finput_streams[i];
      if (ist.st->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE || ist.user_set_discard == AVDISCARD_ALL) continue;
      const AVCodecDescriptor* input_descriptor = ff::avcodec_descriptor_get(ist.st->codecpar->codec_id);
      const int kinds = AV_CODEC_PROP_TEXT_SUB | AV_CODEC_PROP_BITMAP_SUB;
      // Reduced to the two kind bits, so that other properties the codecs share do not count as a
      // match.
      const int input_props = input_descriptor ? input_descriptor->props & kinds : 0;
      const int output_props = output_descriptor ? output_descriptor->props & kinds : 0;
      // Text to text or bitmap to bitmap passes; a bitmap source for a text encoder does not, and
      // the search goes on. A descriptor without properties says nothing of its kind and gets the
      // benefit of the doubt. A named codec skips the comparison.
      if (subtitle_codec_name || (input_props & output_props) ||
          (input_descriptor && output_descriptor && (!input_descriptor->props || !output_descriptor->props))) {
        NewSubtitleStream(o, oc, i);
        break;
      }
    }
  }

  // Data: the first stream with exactly the container's data codec.
  if (!o.dn) {
    const AVCodecID codec_id =
        ff::av_guess_codec(oc->oformat, nullptr, library_name.c_str(), nullptr, AVMEDIA_TYPE_DATA);
    // With no data codec in the container the loop does not run at all.
    for (int i = 0; codec_id != AV_CODEC_ID_NONE && i < nb_input_streams; i++) {
      const TInputStream& ist = *Finput_streams[i];
      if (ist.user_set_discard == AVDISCARD_ALL) continue;
      // The codec must be identical because NewDataStream can only copy, never convert.
      if (ist.st->codecpar->codec_type == AVMEDIA_TYPE_DATA && ist.st->codecpar->codec_id == codec_id) {
        NewDataStream(o, oc, i);
        break;
      }
    }
  }
}
