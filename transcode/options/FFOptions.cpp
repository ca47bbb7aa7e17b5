// Routing options that the table does not know to the FFmpeg libraries.
#include "transcode/options/FFOptions.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "foundation/Format.h"
#include "foundation/logger/Logger.h"
#include "transcode/files/FormatRegistry.h"
#include "transcode/options/CustomFFmpegOpt.h"

namespace {

// Flags values with a "+" or "-" add to or take from what earlier
// arguments set, so they are appended instead of replacing.
int DictFlagsFor(const AVOption* AOption, const char* AArg) {
  // With "+a" stored first, a later "+b" makes the entry "+a+b", while a plain "b" would replace
  // it.
  return (AOption->type == AV_OPT_TYPE_FLAGS && (AArg[0] == '+' || AArg[0] == '-')) ? AV_DICT_APPEND : 0;
}

struct TSwsFree {
  void operator()(SwsContext* AContext) const { ff::sws_freeContext(AContext); }
};
struct TSwrFree {
  // swr_free wants the address of the pointer and nulls it; here that is only the local parameter.
  void operator()(SwrContext* AContext) const { ff::swr_free(&AContext); }
};

}  // namespace

TFFOptions::TFFOptions(TCustomFFmpegOpt& AOwner) : FOwner(AOwner) {}

TFFOptions::~TFFOptions() { uninit_opts(); }

void TFFOptions::AppendOptionError(const std::string& AText) {
  // The separator goes only between messages, so a single message has no leading line break.
  if (FOptionErrorText.empty())
    FOptionErrorText = AText;
  else
    FOptionErrorText += "\r\n" + AText;
}

void TFFOptions::init_opts() {
  // Clearing first makes repeated calls start from the same state, with nothing left from an
  // earlier parse.
  uninit_opts();
  // Only when avutil is bound: a task can exist before the libraries load.
  if (ff::av_dict_set) Fsws_dict.Set("flags", "bicubic");
}

void TFFOptions::uninit_opts() {
  Fsws_dict.Reset();
  Fswr_opts.Reset();
  Fformat_opts.Reset();
  Fcodec_opts.Reset();
  Fresample_opts.Reset();
}

void TFFOptions::init_parse_context() {
  // Must come before init_opts: uninit_parse_context also empties the task's own dictionaries and
  // would drop the bicubic default. FOptionErrorText is not touched by either call.
  uninit_parse_context();
  init_opts();
}

void TFFOptions::uninit_parse_context() {
  // Pointers are needed so that the resets reach the groups inside Foctx and not copies of them.
  for (TOptionGroup* g : {&Foctx.global_opts, &Foctx.file_opts}) {
    g->opts.clear();
    g->codec_opts.Reset();
    g->format_opts.Reset();
    g->resample_opts.Reset();
    g->sws_dict.Reset();
    g->swr_opts.Reset();
  }
  uninit_opts();
}

void TFFOptions::FetchSwsFlags() {
  const char* value = Fsws_dict.Value("sws_flags");
  if (!value) return;
  std::unique_ptr<SwsContext, TSwsFree> sws(ff::sws_alloc_context());
  // A failed allocation leaves o null and so takes the same error path as an unknown option,
  // before sws is used. On each early return Fsws_flags keeps its previous value.
  const AVOption* o = sws ? ff::av_opt_find(sws.get(), "sws_flags", nullptr, 0, 0) : nullptr;
  int flags = 0;
  if (!o || ff::av_opt_eval_flags(sws.get(), o, value, &flags) < 0) {
    CurrentLogger()->Log(&FOwner, llError, "av_opt_eval_flags() failed");
    return;
  }
  Fsws_flags = static_cast<uint32_t>(flags);
}

// Tries the codec and format layers independently, so one option can land in both. The scaler is
// asked only if neither took it, and the resampler only if the scaler did not either.
int TFFOptions::opt_default(const char* AOpt, const char* AArg) {
  TRIZurora* log = CurrentLogger();
  if (std::strcmp(AOpt, "debug") == 0 || std::strcmp(AOpt, "fdebug") == 0) log->SetLogLevel(llDebug);

  char stripped[128];
  // Cuts off a stream specifier for the codec lookup: "b:v" is searched as "b" but stored under
  // its full name. The limit of 127 characters leaves room for the ending zero.
  const size_t len = std::min(std::strcspn(AOpt, ":"), sizeof stripped - 1);
  std::memcpy(stripped, AOpt, len);
  stripped[len] = 0;

  constexpr int kSearch = AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ;
  bool consumed = false;
  const AVClass* cc = ff::avcodec_get_class();
  // The fake-object flag lets the address of a class pointer stand in for a real context, so none
  // has to be allocated for the search.
  const AVOption* o = ff::av_opt_find(&cc, stripped, nullptr, 0, kSearch);
  // Accepts a media type letter as prefix: "ab" is not found as such, so "b" is looked up. The key
  // stored below is still "ab". Without the children flag, this second search covers only the
  // codec context's own options.
  if (!o && (AOpt[0] == 'v' || AOpt[0] == 'a' || AOpt[0] == 's'))
    o = ff::av_opt_find(&cc, AOpt + 1, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
  if (o) {
    Fcodec_opts.Set(AOpt, AArg, DictFlagsFor(o, AArg));
    consumed = true;
  }

  const AVClass* fc = ff::avformat_get_class();
  o = ff::av_opt_find(&fc, AOpt, nullptr, 0, kSearch);
  if (!o) {
    // The private options of the engine's own formats (the capture device).
    const AVClass* ffc = FFFormatContextClass();
    o = ff::av_opt_find(&ffc, AOpt, nullptr, 0, kSearch);
  }
  if (o) {
    if (consumed) log->Log(&FOwner, llVerbose, "Routing option \"%s\" to both codec and muxer layer\n", AOpt);
    Fformat_opts.Set(AOpt, AArg, DictFlagsFor(o, AArg));
    consumed = true;
  }

  if (!consumed) {
    const AVClass* sc = ff::sws_get_class();
    o = ff::av_opt_find(&sc, AOpt, nullptr, 0, kSearch);
    if (o) {
      // These names are known to the scaler but refused here, before anything is stored.
      for (const char* name : {"srcw", "srch", "dstw", "dsth", "src_format", "dst_format"})
        if (std::strcmp(AOpt, name) == 0) {
          const char* message =
              "Directly using swscale dimensions/format options is not supported, please use the -s or -pix_fmt "
              "options";
          log->Log(&FOwner, llError, "%s\n", message);
          AppendOptionError(message);
          return AVERROR(EINVAL);
        }
      // The value is tried on a throwaway context first, so a bad one is reported during parsing
      // and never reaches Fsws_dict.
      std::unique_ptr<SwsContext, TSwsFree> sws(ff::sws_alloc_context());
      const int ret = sws ? ff::av_opt_set(sws.get(), AOpt, AArg, 0) : AVERROR(ENOMEM);
      if (ret < 0) {
        const std::string message = Format("Error setting option \"%s\"", AOpt);
        log->Log(&FOwner, llError, message + ".\n");
        AppendOptionError(message);
        return ret;
      }
      Fsws_dict.Set(AOpt, AArg, DictFlagsFor(o, AArg));
      consumed = true;
    }
  }

  if (!consumed) {
    const AVClass* rc = ff::swr_get_class();
    o = ff::av_opt_find(&rc, AOpt, nullptr, 0, kSearch);
    if (o) {
      // Same trial as for the scaler: only a value the resampler accepts is stored, and the
      // temporary context is freed on both paths.
      std::unique_ptr<SwrContext, TSwrFree> swr(ff::swr_alloc());
      const int ret = swr ? ff::av_opt_set(swr.get(), AOpt, AArg, 0) : AVERROR(ENOMEM);
      if (ret < 0) {
        const std::string message = Format("Error setting option \"%s\"", AOpt);
        log->Log(&FOwner, llError, message + ".\n");
        AppendOptionError(message);
        return ret;
      }
      Fswr_opts.Set(AOpt, AArg, DictFlagsFor(o, AArg));
      consumed = true;
    }
  }
  return consumed ? 0 : AVERROR_OPTION_NOT_FOUND;
}
