// The codec options of a file group, filtered for one stream's coder, and
// the check for options that no stream took.
#include <cstring>

#include "foundation/Format.h"
#include "foundation/logger/Logger.h"
#include "transcode/files/CustomFFmpegFiles.h"

// Sorts codec options such as "b:v" by the streams and coders they suit, then reports those left
// over. FilterCodecOpts builds one stream's dictionary, using CheckStreamSpecifier to drop options
// aimed at other streams and storing the rest without their specifiers. CheckUnusedCodecOptions
// strips specifiers the same way, so its names can be compared with the per-stream dictionaries it
// is given. A malformed specifier raises, so callers only see match or no match.
int TCustomFFmpegFiles::CheckStreamSpecifier(AVFormatContext* s, AVStream* st, const char* ASpec) {
  const int ret = ff::avformat_match_stream_specifier(s, st, ASpec);
  if (ret < 0) RaiseFatal("Invalid stream specifier: %s.", ASpec);
  return ret;
}

// Keeps an option if the generic codec class or the coder's private class knows it for this
// direction and media type. With "b:v" set to "2M", a video output stream gets "b" set to "2M",
// and an audio stream gets nothing from it.
TDictionary TCustomFFmpegFiles::FilterCodecOpts(const TDictionary& AOpts, AVCodecID ACodecId, AVFormatContext* s,
                                                AVStream* st, const AVCodec* ACodec) {
  TDictionary result;
  // Only a muxing context has oformat set, so it tells encoding from decoding.
  const bool output = s->oformat != nullptr;
  int flags = output ? AV_OPT_FLAG_ENCODING_PARAM : AV_OPT_FLAG_DECODING_PARAM;
  const AVClass* cc = ff::avcodec_get_class();
  if (!ACodec) ACodec = output ? ff::avcodec_find_encoder(ACodecId) : ff::avcodec_find_decoder(ACodecId);
  // Allows the older spelling with a leading type letter: "ab" on an audio stream is stored as "b"
  // when "ab" itself is unknown. Other stream types have no such letter.
  char prefix = 0;
  switch (st->codecpar->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
      prefix = 'v';
      flags |= AV_OPT_FLAG_VIDEO_PARAM;
      break;
    case AVMEDIA_TYPE_AUDIO:
      prefix = 'a';
      flags |= AV_OPT_FLAG_AUDIO_PARAM;
      break;
    case AVMEDIA_TYPE_SUBTITLE:
      prefix = 's';
      flags |= AV_OPT_FLAG_SUBTITLE_PARAM;
      break;
    default:
      break;
  }
  for (const AVDictionaryEntry* e = nullptr; (e = ff::av_dict_get(AOpts.Get(), "", e, AV_DICT_IGNORE_SUFFIX));) {
    std::string key = e->key;
    const size_t colon = key.find(':');
    if (colon != std::string::npos) {
      // All text after the first colon is the specifier: "b:a:1" is tested as "a:1".
      if (CheckStreamSpecifier(s, st, key.c_str() + colon + 1) == 0) continue;
      key.resize(colon);
    }
    const AVClass* priv = ACodec ? ACodec->priv_class : nullptr;
    // An option must carry all the bits in flags to be found, so an audio-only option fails for
    // video. Without a known coder nothing can be ruled out, and every option that matches the
    // stream is kept.
    if (ff::av_opt_find(&cc, key.c_str(), nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ) || !ACodec ||
        (priv && ff::av_opt_find(&priv, key.c_str(), nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ)))
      result.Set(key.c_str(), e->value);
    else if (key[0] == prefix && ff::av_opt_find(&cc, key.c_str() + 1, nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ))
      result.Set(key.c_str() + 1, e->value);
  }
  return result;
}

// Returns at the first option meant for the other direction; options that are merely unused are
// logged and the loop goes on.
int TCustomFFmpegFiles::CheckUnusedCodecOptions(TFileOptions& o, bool AInput, int AFileIndex,
                                                const std::string& AFileName,
                                                const std::vector<const TDictionary*>& AStreamOpts) {
  // The file's codec options without their stream specifiers, less what
  // some stream's coder took.
  TDictionary unused;
  for (const AVDictionaryEntry* e = nullptr;
       (e = ff::av_dict_get(o.g->codec_opts.Get(), "", e, AV_DICT_IGNORE_SUFFIX));) {
    std::string key = e->key;
    const size_t colon = key.find(':');
    if (colon != std::string::npos) key.resize(colon);
    unused.Set(key.c_str(), e->value);
  }
  // One stream taking an option is enough to clear it; a null value removes the entry.
  for (const TDictionary* used : AStreamOpts)
    for (const AVDictionaryEntry* e = nullptr; (e = ff::av_dict_get(used->Get(), "", e, AV_DICT_IGNORE_SUFFIX));)
      unused.Set(e->key, nullptr);

  const char* direction = AInput ? "input" : "output";
  const char* coding = AInput ? "decoding" : "encoding";
  const char* coder = AInput ? "decoder" : "encoder";
  const int coding_flag = AInput ? AV_OPT_FLAG_DECODING_PARAM : AV_OPT_FLAG_ENCODING_PARAM;
  const AVClass* cc = ff::avcodec_get_class();
  const AVClass* fc = ff::avformat_get_class();
  for (const AVDictionaryEntry* e = nullptr; (e = ff::av_dict_get(unused.Get(), "", e, AV_DICT_IGNORE_SUFFIX));) {
    // Flags of 0 accept either direction, and the child search also reaches the private options of
    // individual coders.
    const AVOption* option = ff::av_opt_find(&cc, e->key, nullptr, 0, AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ);
    const AVOption* foption = ff::av_opt_find(&fc, e->key, nullptr, 0, AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ);
    // Names unknown to codecs are not judged here. Names that the format classes share may have
    // served the container, so they are passed over too.
    if (!option || foption) continue;
    const char* help = option->help ? option->help : "";
    if (!(option->flags & coding_flag))
      return Fail(AVERROR(EINVAL), llError,
                  "Codec AVOption %s (%s) specified for %s file #%d (%s) is not a%s %s option.", e->key, help,
                  direction, AFileIndex, AFileName.c_str(), AInput ? "" : "n", coding);
    // Set by "-timecode" for every file, and not every encoder takes it.
    if (!AInput && std::strcmp(e->key, "gop_timecode") == 0) continue;
    CurrentLogger()->Log(this, llWarning,
                         "Codec AVOption %s (%s) specified for %s file #%d (%s) has not been used for any stream. The "
                         "most likely reason is either wrong type (e.g. a video option with no video streams) or that "
                         "it is a private option of some %s which was not actually used for any stream.",
                         e->key, help, direction, AFileIndex, AFileName.c_str(), coder);
  }
  return 0;
}
