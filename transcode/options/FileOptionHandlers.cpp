// Handlers of the per-file options: the ones that forward to another
// option, the codec-dictionary ones, stream maps, stream ids, attachments,
// metadata from time stamps, targets, and the engine's own time options.
#include <cmath>
#include <cstring>
#include <ctime>

#include "foundation/EngineError.h"
#include "foundation/Format.h"
#include "foundation/logger/Logger.h"
#include "transcode/options/CustomFFmpegOpt.h"
#include "transcode/options/NumberParsing.h"

namespace {
// Handlers report 0 or a negative code; apply_option's 1 means "consumed".
int AsHandlerResult(int ARet) { return ARet < 0 ? ARet : 0; }

// A non-negative decimal index at *AText, advancing past it; -1 if none.
int ReadIndex(const char*& AText) {
  // A sign or blank gives -1 just as a missing digit does, so callers must strip a leading "-"
  // themselves before asking for an index.
  if (*AText < '0' || *AText > '9') return -1;
  int64_t value = 0;
  while (*AText >= '0' && *AText <= '9') {
    value = value * 10 + (*AText++ - '0');
    // Tested after each digit, so value stays far below the int64_t limit however long the text
    // is: 2147483648 fails on its tenth digit. AText has then already moved into the number, which
    // is fine as long as callers treat -1 as the end of parsing.
    if (value > INT32_MAX) return -1;
  }
  return static_cast<int>(value);
}
}  // namespace

// Re-enters apply_option under the full name with a fixed stream specifier, so this spelling gets
// the same lookup and parsing as -codec:v. The option name as typed is ignored. The handlers down
// to opt_audio_qscale work the same way with other names.
int TCustomFFmpegOpt::opt_video_codec(TFileOptions* o, const char*, const char* AArg) {
  return AsHandlerResult(apply_option(o, "codec:v", AArg));
}
int TCustomFFmpegOpt::opt_audio_codec(TFileOptions* o, const char*, const char* AArg) {
  return AsHandlerResult(apply_option(o, "codec:a", AArg));
}
int TCustomFFmpegOpt::opt_subtitle_codec(TFileOptions* o, const char*, const char* AArg) {
  return AsHandlerResult(apply_option(o, "codec:s", AArg));
}
int TCustomFFmpegOpt::opt_data_codec(TFileOptions* o, const char*, const char* AArg) {
  return AsHandlerResult(apply_option(o, "codec:d", AArg));
}
int TCustomFFmpegOpt::opt_data_frames(TFileOptions* o, const char*, const char* AArg) {
  return AsHandlerResult(apply_option(o, "frames:d", AArg));
}
int TCustomFFmpegOpt::opt_video_frames(TFileOptions* o, const char*, const char* AArg) {
  return AsHandlerResult(apply_option(o, "frames:v", AArg));
}
int TCustomFFmpegOpt::opt_audio_frames(TFileOptions* o, const char*, const char* AArg) {
  return AsHandlerResult(apply_option(o, "frames:a", AArg));
}
int TCustomFFmpegOpt::opt_video_filters(TFileOptions* o, const char*, const char* AArg) {
  return AsHandlerResult(apply_option(o, "filter:v", AArg));
}
int TCustomFFmpegOpt::opt_audio_filters(TFileOptions* o, const char*, const char* AArg) {
  return AsHandlerResult(apply_option(o, "filter:a", AArg));
}
int TCustomFFmpegOpt::opt_audio_qscale(TFileOptions* o, const char*, const char* AArg) {
  return AsHandlerResult(apply_option(o, "q:a", AArg));
}

// Takes the first letter of the option name as the stream specifier and the rest as the real name.
// Neither is checked here, so a table row may point to this handler only if its name is built that
// way.
int TCustomFFmpegOpt::opt_old2new(TFileOptions* o, const char* AOpt, const char* AArg) {
  // "vtag" is "tag:v", "absf" is "bsf:a".
  const std::string name = Format("%s:%c", AOpt + 1, *AOpt);
  return AsHandlerResult(apply_option(o, name.c_str(), AArg));
}

// The bare name goes to video with a warning; a name with a specifier keeps it and merely gets the
// shorter option name.
int TCustomFFmpegOpt::opt_qscale(TFileOptions* o, const char* AOpt, const char* AArg) {
  if (std::strcmp(AOpt, "qscale") == 0) {
    CurrentLogger()->Log(this, llWarning, "Please use -q:a or -q:v, -qscale is ambiguous");
    return AsHandlerResult(apply_option(o, "q:v", AArg));
  }
  // Skips the six letters of "qscale", so "qscale:a" leaves ":a" and becomes "q:a".
  const std::string name = std::string("q") + (AOpt + 6);
  return AsHandlerResult(apply_option(o, name.c_str(), AArg));
}

// Unlike the codec and frame aliases, this one ends in opt_default_new and not in apply_option,
// and passes its result back unchanged. A name that already carries a specifier goes through as
// typed.
int TCustomFFmpegOpt::opt_profile(TFileOptions* o, const char* AOpt, const char* AArg) {
  if (std::strcmp(AOpt, "profile") == 0) {
    CurrentLogger()->Log(this, llWarning, "Please use -profile:a or -profile:v, -profile is ambiguous");
    return opt_default_new(o, "profile:v", AArg);
  }
  return opt_default_new(o, AOpt, AArg);
}

// "ab" becomes "b:a" and a bare "b" becomes "b:v" with a warning. Other spellings, such as
// "b:v:0", already name their streams and are handed on untouched.
int TCustomFFmpegOpt::opt_bitrate(TFileOptions* o, const char* AOpt, const char* AArg) {
  if (std::strcmp(AOpt, "ab") == 0) return opt_default_new(o, "b:a", AArg);
  if (std::strcmp(AOpt, "b") == 0) {
    CurrentLogger()->Log(this, llWarning, "Please use -b:a or -b:v, -b is ambiguous");
    return opt_default_new(o, "b:v", AArg);
  }
  return opt_default_new(o, AOpt, AArg);
}

// The time code goes to two places: the global metadata of the file and the codec options of the
// file group. If the metadata step fails, the codec options are left as they were.
int TCustomFFmpegOpt::opt_timecode(TFileOptions* o, const char*, const char* AArg) {
  const std::string entry = std::string("timecode=") + AArg;
  const int ret = apply_option(o, "metadata:g", entry.c_str());
  if (ret < 0) return ret;
  return FOptions->Foctx.file_opts.codec_opts.Set("gop_timecode", AArg);
}

// One argument sets two options. "stereo" on "channel_layout:a:0" stores the mask 3 under the name
// as typed, then applies "ac:a:0" with the value 2.
int TCustomFFmpegOpt::opt_channel_layout(TFileOptions* o, const char* AOpt, const char* AArg) {
  AVChannelLayout layout{};
  if (ff::av_channel_layout_from_string(&layout, AArg) < 0) {
    const std::string message = Format("Unknown channel layout: %s", AArg);
    CurrentLogger()->Log(this, llError, message);
    FOptions->SetOptionError(message);
    return AVERROR(EINVAL);
  }
  // Read before av_channel_layout_uninit, which clears the structure.
  const int channels = layout.nb_channels;
  // u.mask is the valid member of the union for the native order alone. For other orders the text
  // is passed on as typed, since no mask describes them.
  const std::string value = layout.order == AV_CHANNEL_ORDER_NATIVE ? std::to_string(layout.u.mask) : std::string(AArg);
  ff::av_channel_layout_uninit(&layout);
  // The layout goes first, so a refused layout leaves the channel count unset as well.
  int ret = opt_default_new(o, AOpt, value.c_str());
  if (ret < 0) return ret;
  // The channel count follows the layout, for the same streams.
  const char* spec = std::strchr(AOpt, ':');
  const std::string ac = std::string("ac") + (spec ? spec : "");
  return AsHandlerResult(apply_option(o, ac.c_str(), std::to_string(channels).c_str()));
}

// Splits the argument from the outside in: the minus sign, then the part after the comma, then the
// question mark, then index and specifier. "-0:a:1?,1:v" gives disabled 1, sync index 1 with
// specifier "v", allow_unused 1, file index 0 and specifier "a:1".
int TCustomFFmpegOpt::opt_map(TFileOptions* o, const char*, const char* AArg) {
  TStreamMapEntry m;
  m.arg = AArg;
  const char* p = AArg;
  // Must be consumed here, because ReadIndex accepts no sign.
  if (*p == '-') {
    m.disabled = 1;
    ++p;
  }
  if (*p == '[') {
    const char* close = std::strchr(p, ']');
    // Refuses a label that is not closed and the empty label "[]".
    if (!close || close == p + 1) RaiseFatal("Invalid output link label: %s.", AArg);
    m.linklabel.assign(p + 1, close);
  } else {
    // Matching against the inputs happens when the output is opened; here
    // only the form is checked.
    std::string main_part = p, sync_part;
    // The comma is handled before the question mark, because the mark belongs to the end of the
    // main part: in "0:a?,1:a" it is not the last character of the whole argument.
    const size_t comma = main_part.find(',');
    if (comma != std::string::npos) {
      sync_part = main_part.substr(comma + 1);
      main_part.resize(comma);
    }
    if (!sync_part.empty()) {
      const char* s = sync_part.c_str();
      m.sync_file_index = ReadIndex(s);
      // After the index the text must end or go on with a colon, so "1x" is refused instead of
      // being read as 1.
      if (m.sync_file_index < 0 || (*s && *s != ':')) RaiseFatal("Invalid sync file index: %d.", m.sync_file_index);
      m.sync_specifier = *s == ':' ? s + 1 : "";
    }
    if (!main_part.empty() && main_part.back() == '?') {
      m.allow_unused = 1;
      main_part.pop_back();
    }
    // Taken after the sync part and the question mark have been cut off. The specifier is copied
    // from here to the end of the string and would otherwise include them.
    const char* s = main_part.c_str();
    m.file_index = ReadIndex(s);
    if (m.file_index < 0 || (*s && *s != ':')) RaiseFatal("Invalid input file index: %d.", m.file_index);
    m.specifier = *s == ':' ? s + 1 : "";
  }
  if (o->stream_maps.size() >= static_cast<size_t>(INT32_MAX) / sizeof(TStreamMapEntry)) RaiseFatal("Array too big.");
  o->stream_maps.push_back(std::move(m));
  return 0;
}

// Each index is read only if everything before it matched. "0.1.2:0.3" gives file 0, stream 1,
// channel 2, output file 0 and output stream 3.
int TCustomFFmpegOpt::opt_map_channel(TFileOptions* o, const char* AOpt, const char* AArg) {
  TChannelMapEntry m;
  const char* p = AArg;
  bool ok;
  // Handled apart from the indexes because ReadIndex takes no minus sign. The three source fields
  // keep their default of -1, which marks the channel as muted. "-10" still fails, since the
  // leftover "0" is caught by the check at the end.
  if (std::strncmp(p, "-1", 2) == 0) {
    p += 2;  // a muted channel
    ok = true;
  } else {
    m.file_idx = ReadIndex(p);
    ok = m.file_idx >= 0 && *p++ == '.';
    if (ok) m.stream_idx = ReadIndex(p);
    ok = ok && m.stream_idx >= 0 && *p++ == '.';
    if (ok) m.channel_idx = ReadIndex(p);
    ok = ok && m.channel_idx >= 0;
  }
  // The output part is optional; without it both output fields stay at -1.
  if (ok && *p == ':') {
    ++p;
    m.ofile_idx = ReadIndex(p);
    ok = m.ofile_idx >= 0 && *p++ == '.';
    if (ok) m.ostream_idx = ReadIndex(p);
    ok = ok && m.ostream_idx >= 0;
  }
  // The order of the two tests matters. A failed separator test may have stepped past the
  // terminating zero, so *p may be read only while ok holds. Leftover text after a complete
  // argument is refused too.
  if (!ok || *p) {
    const std::string message = Format("Syntax error, %s usage: [file.stream.channel|-1][:syncfile:syncstream]", AOpt);
    CurrentLogger()->Log(this, llError, message);
    FOptions->SetOptionError(message);
    return AVERROR(EINVAL);
  }
  o->audio_channel_maps.push_back(m);
  return 0;
}

int TCustomFFmpegOpt::opt_recording_timestamp(TFileOptions* o, const char* AOpt, const char* AArg) {
  int64_t us;
  // The last argument, 0, asks for a point in time and not for a duration.
  if (ff::av_parse_time(&us, AArg, 0) < 0)
    RaiseFatal("Invalid %s specification for \"%s\": \"%s\"", "date", AOpt, AArg);
  // Rounds to the nearest second, halves away from zero. Division truncates toward zero, so the
  // half has to carry the sign of the value: 1600000 gives 2 and -1600000 gives -2.
  const time_t seconds = static_cast<time_t>((us + (us >= 0 ? 500000 : -500000)) / 1000000);
  struct tm utc;
  // Returns null when the year does not fit into struct tm, so utc may be read only after this
  // check.
  if (!gmtime_r(&seconds, &utc)) RaiseFatal("Invalid %s specification for \"%s\": \"%s\"", "date", AOpt, AArg);
  // The form the muxers parse back into their creation time: UTC, ISO 8601
  // with microseconds. A local time with a zone name after it is refused
  // by them, and the file would carry no creation time at all.
  const std::string entry = Format("creation_time=%04d-%02d-%02dT%02d:%02d:%02d.000000Z", utc.tm_year + 1900,
                                   utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  // The result is kept until the end so that the deprecation warning is logged whether or not the
  // tag was stored.
  const int ret = apply_option(o, "metadata", entry.c_str());
  CurrentLogger()->Log(this, llWarning, "%s is deprecated, set the \"creation_time\" metadata tag instead.", AOpt);
  return AsHandlerResult(ret);
}

// Repeated options add up in the order given. Only the text is stored; the file it names is not
// opened here.
int TCustomFFmpegOpt::opt_attach(TFileOptions* o, const char*, const char* AArg) {
  if (o->attachments.size() >= static_cast<size_t>(INT32_MAX) / sizeof(std::string)) RaiseFatal("Array too big.");
  o->attachments.emplace_back(AArg);
  return 0;
}

// "1:33" stores 33 at position 1 and, on an empty map, 0 at position 0.
int TCustomFFmpegOpt::opt_streamid(TFileOptions* o, const char* AOpt, const char* AArg) {
  const char* colon = std::strchr(AArg, ':');
  if (!colon) RaiseFatal("Invalid value \"%s\" for option \"%s\", required syntax is \"index:value\"", AArg, AOpt);
  const std::string index_text(AArg, colon);
  int64_t index, value;
  // The part before the colon is copied because ParseDecimal demands that the whole string be a
  // number. The upper limit of 19 also keeps the map to at most 20 entries.
  if (!ParseDecimal(index_text.c_str(), 0, 19, index))
    RaiseFatal("The value for \"%s\" was \"%s\" which is not within %d - %d", AOpt, index_text.c_str(), 0, 19);
  if (!ParseDecimal(colon + 1, 0, INT32_MAX, value))
    RaiseFatal("The value for \"%s\" was \"%s\" which is not within %d - %d", AOpt, colon + 1, 0, INT32_MAX);
  // The map grows but does not shrink. Indexes that were skipped read as 0, and giving an index
  // again replaces its value.
  if (o->streamid_map.size() <= static_cast<size_t>(index)) o->streamid_map.resize(index + 1, 0);
  o->streamid_map[index] = static_cast<int>(value);
  return 0;
}

namespace {
// Seconds as a decimal number to microseconds, rounded half to even.
bool SecondsToMicroseconds(const char* AText, int64_t& AValue) {
  double seconds;
  if (!ParseLocaleDouble(AText, seconds)) return false;
  const double us = std::nearbyint(seconds * 1000000.0);
  // The limit lies just under the int64_t maximum of about 9.22e18, which keeps the cast below
  // defined. Written as a negated "less than", the test also stops an infinite product, which a
  // huge but finite number of seconds can give.
  if (!(std::fabs(us) < 9.2e18)) return false;
  AValue = static_cast<int64_t>(us);
  return true;
}
}  // namespace

// Converts seconds to whole microseconds and applies them as another option: "2.25" arrives there
// as "2250000". The decimal separator of the locale therefore matters in this argument but not in
// the text handed on.
int TCustomFFmpegOpt::opt_TimeStart(TFileOptions* o, const char*, const char* AArg) {
  int64_t us;
  if (!SecondsToMicroseconds(AArg, us)) {
    const std::string message = Format("\"%s\" is not a valid floating point value", AArg);
    CurrentLogger()->Log(this, llError, message);
    FOptions->SetOptionError(message);
    return AVERROR(EINVAL);
  }
  return AsHandlerResult(apply_option(o, "ss_microsecond", std::to_string(us).c_str()));
}

// Same conversion as opt_TimeStart, applied to the length; a text that is no number stops here,
// before any slot is written.
int TCustomFFmpegOpt::opt_TimeLength(TFileOptions* o, const char*, const char* AArg) {
  int64_t us;
  if (!SecondsToMicroseconds(AArg, us)) {
    const std::string message = Format("\"%s\" is not a valid floating point value", AArg);
    CurrentLogger()->Log(this, llError, message);
    FOptions->SetOptionError(message);
    return AVERROR(EINVAL);
  }
  return AsHandlerResult(apply_option(o, "t_microsecond", std::to_string(us).c_str()));
}
