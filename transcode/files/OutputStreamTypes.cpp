// Video and audio output streams: their per-stream options, two-pass
// statistics files and the filter description of a simple graph.
#include <cstdlib>
#include <cstring>

#include "foundation/Format.h"
#include "foundation/logger/Logger.h"
#include "transcode/files/CustomFFmpegFiles.h"
#include "transcode/files/OpeningSupport.h"
#include "transcode/options/ScriptFile.h"

namespace {

// Creates video and audio output streams and fills them from the options whose specifiers match.
// NewVideoStream and NewAudioStream take a stream from NewOutputStream and then split: an encoded
// stream gets its encoder context, its dictionary entries and a filter description, while a copied
// one is checked for filters it cannot have. Filter options are read before that split, because
// both sides need them. Values that cannot be parsed end in RaiseFatal, and the code after such a
// call relies on it not returning.
constexpr const char* kPassLogFilePrefix = "ffencoder2pass";

// Counts the entries of AList that apply to st.
int MatchingEntries(const TSpecifierList& AList, AVFormatContext* s, AVStream* st) {
  int count = 0;
  // A negative result, from a specifier that cannot be parsed, is not counted.
  for (const TSpecifierOpt& entry : AList)
    if (ff::avformat_match_stream_specifier(s, st, entry.specifier.c_str()) > 0) count++;
  return count;
}

}  // namespace

// Picks the text of a simple graph for an encoded stream: the script file's content, else the
// inline description, else a filter that passes frames through unchanged. Having both sources set
// is an error, as neither has precedence. The caller must have filled filters and filters_script
// first.
std::string TCustomFFmpegFiles::GetOstFilters(TOutputStream& ost) {
  if (!ost.filters_script.empty() && !ost.filters.empty())
    RaiseFatal("Both -filter and -filter_script set for output stream #%d:%d.", ost.file_index, ost.st->index);
  if (!ost.filters_script.empty()) {
    std::string description, error;
    if (!ReadScriptFile(ost.filters_script, description, error)) {
      CurrentLogger()->Log(this, llError, "%s", error.c_str());
      RaiseFatal(error + "\r\nget_ost_filters() failed");
    }
    return description;
  }
  if (!ost.filters.empty()) return ost.filters;
  // "null" and "anull" are the pass-through filters for video and audio, so the graph is never
  // built from an empty description.
  return ost.st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO ? "null" : "anull";
}

// Refuses a filter on a copied stream, whose packets are not decoded and so offer no frames to
// filter. It returns quietly when neither source is set. GetOstFilters does not run for copies, so
// both may be set here; the message then names the inline text.
void TCustomFFmpegFiles::CheckStreamcopyFilters(const TOutputStream& ost, AVMediaType AType) {
  if (ost.filters_script.empty() && ost.filters.empty()) return;
  const bool text = !ost.filters.empty();
  RaiseFatal(
      "%s \"%s\" was defined for %s output stream %d:%d but codec copy was selected.\r\nFiltering and streamcopy "
      "cannot be used together.",
      text ? "Filtergraph" : "Filtergraph script", text ? ost.filters.c_str() : ost.filters_script.c_str(),
      MediaTypeName(AType), ost.file_index, ost.index);
}

// Prepares multi-pass encoding. The pass value is a bit mask: 1 writes statistics, 2 reads them, 3
// does both, and 0 or no matching option leaves after storing the log prefix. The stream needs an
// encoder, since ost.enc is read for its name.
void TCustomFFmpegFiles::SetupTwoPass(TFileOptions& o, AVFormatContext* oc, TOutputStream& ost) {
  AVCodecContext* enc = ost.enc_ctx.get();
  int do_pass = 0;
  if (const TSpecifierOpt* v = PerStreamValue(o.pass, oc, ost.st)) do_pass = v->i;
  if (do_pass & 1) {
    enc->flags |= AV_CODEC_FLAG_PASS1;
    // Appending keeps flags that are already in the dictionary. With pass 3 and no earlier entry,
    // the value grows to "+pass1+pass2".
    ost.encoder_opts.Set("flags", "+pass1", AV_DICT_APPEND);
  }
  if (do_pass & 2) {
    enc->flags |= AV_CODEC_FLAG_PASS2;
    ost.encoder_opts.Set("flags", "+pass2", AV_DICT_APPEND);
  }
  if (const TSpecifierOpt* v = PerStreamValue(o.passlogfile, oc, ost.st)) ost.logfile_prefix = v->str;
  if (!do_pass) return;

  // The stream index keeps the logs of several streams apart: without a prefix, index 0 gives
  // "ffencoder2pass-0.log".
  const std::string logfilename =
      Format("%s-%d.log", ost.logfile_prefix.empty() ? kPassLogFilePrefix : ost.logfile_prefix.c_str(), ost.index);
  // A "stats" entry already in the dictionary wins over the derived name. The return keeps the
  // code below from opening the same log a second time.
  if (std::strcmp(ost.enc->name, "libx264") == 0) {
    // x264 reads and writes its statistics itself.
    ost.encoder_opts.Set("stats", logfilename.c_str(), AV_DICT_DONT_OVERWRITE);
    return;
  }
  // Reading must come before the pass-1 branch: with pass 3 both use the same name, and opening it
  // with "wb" empties the file.
  if (enc->flags & AV_CODEC_FLAG_PASS2) {
    std::string content;
    if (!ReadTextFile(logfilename, content))
      RaiseFatal("Error reading log file \"%s\" for pass-2 encoding", logfilename.c_str());
    // The encoder expects a terminated string, hence the extra byte, which the copy below fills
    // from c_str(). The library's allocator is used because the buffer is handed to a library
    // structure.
    char* stats = static_cast<char*>(ff::av_malloc(content.size() + 1));
    if (!stats) RaiseFatal("Error reading log file \"%s\" for pass-2 encoding", logfilename.c_str());
    std::memcpy(stats, content.c_str(), content.size() + 1);
    enc->stats_in = stats;  // freed with the output stream
  }
  if (enc->flags & AV_CODEC_FLAG_PASS1) {
    // The log is created now, so an unwritable path fails before encoding starts. The handle stays
    // with the stream.
    ost.logfile.reset(std::fopen(logfilename.c_str(), "wb"));
    if (!ost.logfile) RaiseFatal("Cannot write log file \"%s\" for pass-1 encoding", logfilename.c_str());
  }
}

namespace {
// A quantisation matrix: 64 comma-separated coefficients.
bool ParseMatrixCoeffs(uint16_t* ADest, const char* AText, int& AFailedAt) {
  const char* p = AText;
  // The end test sits between reading a number and looking for the comma, so the 64th coefficient
  // needs no comma and text after it is ignored. A list of 10 numbers fails at index 9, the last
  // one read.
  for (int i = 0;; i++) {
    ADest[i] = static_cast<uint16_t>(std::atoi(p));
    if (i == 63) return true;
    p = std::strchr(p, ',');
    if (!p) {
      AFailedAt = i;
      return false;
    }
    p++;
  }
}
}  // namespace

// Adds a video stream fed by input stream ASourceIndex and applies the matching options. Frame
// rate, aspect ratio and filter settings are read for copied streams too; size, pixel format,
// matrices, rate control and passes only for encoded ones. The returned pointer refers to the
// stream that NewOutputStream supplied.
TOutputStream* TCustomFFmpegFiles::NewVideoStream(TFileOptions& o, AVFormatContext* oc, int ASourceIndex) {
  TOutputStream& ost = *NewOutputStream(o, oc, AVMEDIA_TYPE_VIDEO, ASourceIndex);
  AVStream* st = ost.st;
  AVCodecContext* video_enc = ost.enc_ctx.get();

  if (const TSpecifierOpt* v = PerStreamValue(o.r, oc, st)) {
    if (ff::av_parse_video_rate(&ost.frame_rate, v->str.c_str()) < 0)
      RaiseFatal("Invalid framerate value: %s", v->str.c_str());
    // Only logged; the requested rate stays in force.
    if (Fvideo_sync_method == 0)
      CurrentLogger()->Log(this, llError, "Using -vsync 0 and -r can produce invalid output files");
  }
  if (const TSpecifierOpt* v = PerStreamValue(o.aspect, oc, st)) {
    // Accepts "16:9" as well as a decimal number. The sign tests also reject ratios that parse but
    // have a zero or negative part, such as "0:1".
    AVRational q;
    if (ff::av_parse_ratio(&q, v->str.c_str(), 255, 0, nullptr) < 0 || q.num <= 0 || q.den <= 0)
      RaiseFatal("Invalid aspect ratio: %s", v->str.c_str());
    ost.frame_aspect_ratio = q;
  }

  if (const TSpecifierOpt* v = PerStreamValue(o.filter_script, oc, st)) ost.filters_script = v->str;
  if (const TSpecifierOpt* v = PerStreamValue(o.filter, oc, st)) ost.filters = v->str;
  if (MatchingEntries(o.filter, oc, st) > 1)
    CurrentLogger()->Log(this, llError,
                         "Only \"-vf %s\" read, ignoring remaining -vf options: Use \",\" to separate filters",
                         ost.filters.c_str());

  if (!ost.stream_copy) {
    if (const TSpecifierOpt* v = PerStreamValue(o.s, oc, st))
      if (ff::av_parse_video_size(&video_enc->width, &video_enc->height, v->str.c_str()) < 0)
        RaiseFatal("Invalid frame size: %s.", v->str.c_str());

    video_enc->bits_per_raw_sample = Fframe_bits_per_raw_sample;
    if (const TSpecifierOpt* v = PerStreamValue(o.pix_fmt, oc, st)) {
      // A leading "+" keeps the input's pixel format (no conversion).
      const char* name = v->str.c_str();
      // "+yuv420p" sets the mark and the format, while a lone "+" sets the mark and leaves pix_fmt
      // as it was.
      if (*name == '+') {
        ost.keep_pix_fmt = 1;
        name++;
      }
      if (*name && (video_enc->pix_fmt = ff::av_get_pix_fmt(name)) == AV_PIX_FMT_NONE)
        RaiseFatal("Unknown pixel format requested: %s.", name);
    }
    st->sample_aspect_ratio = video_enc->sample_aspect_ratio;

    // A group size of 0 asks for key frames only.
    if (Fintra_only) video_enc->gop_size = 0;
    int failed_at = 0;
    if (const TSpecifierOpt* v = PerStreamValue(o.intra_matrix, oc, st)) {
      // The context holds the matrix before parsing starts, so a syntax error does not leave the
      // buffer without an owner. The same order is used for the two matrices below.
      video_enc->intra_matrix = static_cast<uint16_t*>(ff::av_mallocz(sizeof(uint16_t) * 64));
      if (!video_enc->intra_matrix) RaiseFatal("Could not allocate memory for intra matrix.");
      if (!ParseMatrixCoeffs(video_enc->intra_matrix, v->str.c_str(), failed_at))
        RaiseFatal("Syntax error in matrix \"%s\" at coeff %d", v->str.c_str(), failed_at);
    }
    if (const TSpecifierOpt* v = PerStreamValue(o.chroma_intra_matrix, oc, st)) {
      video_enc->chroma_intra_matrix = static_cast<uint16_t*>(ff::av_mallocz(sizeof(uint16_t) * 64));
      if (!video_enc->chroma_intra_matrix) RaiseFatal("Could not allocate memory for intra matrix.");
      if (!ParseMatrixCoeffs(video_enc->chroma_intra_matrix, v->str.c_str(), failed_at))
        RaiseFatal("Syntax error in matrix \"%s\" at coeff %d", v->str.c_str(), failed_at);
    }
    if (const TSpecifierOpt* v = PerStreamValue(o.inter_matrix, oc, st)) {
      video_enc->inter_matrix = static_cast<uint16_t*>(ff::av_mallocz(sizeof(uint16_t) * 64));
      if (!video_enc->inter_matrix) RaiseFatal("Could not allocate memory for inter matrix.");
      if (!ParseMatrixCoeffs(video_enc->inter_matrix, v->str.c_str(), failed_at))
        RaiseFatal("Syntax error in matrix \"%s\" at coeff %d", v->str.c_str(), failed_at);
    }

    if (const TSpecifierOpt* v = PerStreamValue(o.rc_override, oc, st)) {
      // "start,end,q" triples separated by "/"; q <= 0 is a quality factor
      // in percent.
      const char* p = v->str.c_str();
      // "0,100,20/101,200,-80" gives two entries. Frames 0 to 100 get qscale 20 and factor 1.0;
      // frames 101 to 200 get qscale 0 and factor 0.8.
      int count = 0;
      while (p) {
        int start, end, q;
        // A trailing "/" leaves an empty text here, which yields no triple and is an error too.
        if (std::sscanf(p, "%d,%d,%d", &start, &end, &q) != 3) RaiseFatal("error parsing rc_override");
        auto* grown =
            static_cast<RcOverride*>(ff::av_realloc_array(video_enc->rc_override, count + 1, sizeof(RcOverride)));
        if (!grown) RaiseFatal("Could not (re)allocate memory for rc_override.");
        // Stored only after the null test, because a failed reallocation leaves the old array
        // valid and still in use.
        video_enc->rc_override = grown;
        RcOverride& r = video_enc->rc_override[count];
        r.start_frame = start;
        r.end_frame = end;
        r.qscale = q > 0 ? q : 0;
        r.quality_factor = q > 0 ? 1.0f : static_cast<float>(-q / 100.0);
        // Raised with each entry, so that the count in the context matches the filled part of the
        // array even if a later triple is malformed.
        video_enc->rc_override_count = ++count;
        p = std::strchr(p, '/');
        if (p) p++;
      }
    }

    if (Fdo_psnr) video_enc->flags |= AV_CODEC_FLAG_PSNR;
    SetupTwoPass(o, oc, ost);

    if (const TSpecifierOpt* v = PerStreamValue(o.force_key_frames, oc, st)) ost.forced_keyframes = v->str;
    if (const TSpecifierOpt* v = PerStreamValue(o.force_fps, oc, st)) ost.force_fps = v->i;
    // The -1 remains when no option matches, which keeps "not given" distinct from an explicit 0.
    ost.top_field_first = -1;
    if (const TSpecifierOpt* v = PerStreamValue(o.top, oc, st)) ost.top_field_first = v->i;

    ost.avfilter = GetOstFilters(ost);
  } else {
    if (const TSpecifierOpt* v = PerStreamValue(o.copyinkf, oc, st)) ost.copy_initial_nonkeyframes = v->i;
  }

  // Has to follow the reading of the filter options, since it judges by the two strings stored
  // there.
  if (ost.stream_copy) CheckStreamcopyFilters(ost, AVMEDIA_TYPE_VIDEO);
  return &ost;
}

// Audio counterpart of NewVideoStream. Besides encoder settings and the filter description, it
// collects the channel mappings meant for this stream. Mappings and encoder settings are skipped
// for a copied stream, which then only passes the filter check.
TOutputStream* TCustomFFmpegFiles::NewAudioStream(TFileOptions& o, AVFormatContext* oc, int ASourceIndex) {
  TOutputStream& ost = *NewOutputStream(o, oc, AVMEDIA_TYPE_AUDIO, ASourceIndex);
  AVStream* st = ost.st;
  AVCodecContext* audio_enc = ost.enc_ctx.get();

  if (const TSpecifierOpt* v = PerStreamValue(o.filter_script, oc, st)) ost.filters_script = v->str;
  if (const TSpecifierOpt* v = PerStreamValue(o.filter, oc, st)) ost.filters = v->str;
  if (MatchingEntries(o.filter, oc, st) > 1)
    CurrentLogger()->Log(this, llError,
                         "Only \"-af %s\" read, ignoring remaining -af options: Use \",\" to separate filters",
                         ost.filters.c_str());

  if (!ost.stream_copy) {
    if (const TSpecifierOpt* v = PerStreamValue(o.ac, oc, st)) {
      // A count without a layout yet; the filter graph asks for the
      // count's default layout.
      ff::av_channel_layout_uninit(&audio_enc->ch_layout);
      audio_enc->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
      // SetFilterOutputConstraints later turns this count into a layout mask; a count above zero
      // there also takes precedence over the codec's own layout list.
      audio_enc->ch_layout.nb_channels = v->i;
    }
    if (const TSpecifierOpt* v = PerStreamValue(o.sample_fmt, oc, st))
      if ((audio_enc->sample_fmt = ff::av_get_sample_fmt(v->str.c_str())) == AV_SAMPLE_FMT_NONE)
        RaiseFatal("Invalid sample format \"%s\"", v->str.c_str());
    if (const TSpecifierOpt* v = PerStreamValue(o.ar, oc, st)) audio_enc->sample_rate = v->i;
    if (const TSpecifierOpt* v = PerStreamValue(o.apad, oc, st)) ost.apad = v->str;
    ost.avfilter = GetOstFilters(ost);

    // The order of the entries is the order of the output channels. Two matching entries with
    // input channels 1 and 0 give the map {1, 0}, which swaps them. For the output file and
    // stream, -1 matches any.
    for (const TChannelMapEntry& map : o.audio_channel_maps) {
      if ((map.ofile_idx != -1 && ost.file_index != map.ofile_idx) ||
          (map.ostream_idx != -1 && st->index != map.ostream_idx))
        continue;
      const TInputStream* ist = nullptr;
      // An entry with channel -1 names no input channel, so ist stays null and the test below
      // accepts it without comparing sources.
      if (map.channel_idx != -1) {
        // A stream without a single source cannot be compared with the mapping. Only this entry is
        // dropped, and the loop goes on.
        if (ost.source_index < 0) {
          CurrentLogger()->Log(this, llFatal, "Cannot determine input stream for channel mapping %d.%d", ost.file_index,
                               st->index);
          continue;
        }
        ist = Finput_streams[ost.source_index].get();
      }
      // The entry counts only if it names the very input stream that feeds this output.
      if (!ist || (ist->file_index == map.file_idx && ist->st->index == map.stream_idx)) {
        ost.audio_channels_map.push_back(map.channel_idx);
        ost.audio_channels_mapped = static_cast<int>(ost.audio_channels_map.size());
      }
    }
  }

  if (ost.stream_copy) CheckStreamcopyFilters(ost, AVMEDIA_TYPE_AUDIO);
  return &ost;
}
