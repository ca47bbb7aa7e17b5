// The routing side of a task's option parsing: the dictionaries that collect
// options meant for the FFmpeg libraries while a string is split, the parse
// context, and the task's error text of the last parse.
//
// Thread contract: belongs to one task; used on the thread that opens the
// task's files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "transcode/options/OptionTypes.h"

class TCustomFFmpegOpt;

class TFFOptions {
public:
  explicit TFFOptions(TCustomFFmpegOpt& AOwner);
  ~TFFOptions();
  TFFOptions(const TFFOptions&) = delete;
  TFFOptions& operator=(const TFFOptions&) = delete;

  uint32_t Fsws_flags = 4;  // SWS_BICUBIC
  TDictionary Fsws_dict;
  TDictionary Fswr_opts;
  TDictionary Fformat_opts;
  TDictionary Fcodec_opts;
  TDictionary Fresample_opts;
  TOptionParseContext Foctx;

  // Messages of the current parse, joined with CR LF. Kept per task (not
  // process-wide), so that tasks parsing on different threads never read
  // each other's messages.
  std::string FOptionErrorText;
  void SetOptionError(const std::string& AText) { FOptionErrorText = AText; }
  void AppendOptionError(const std::string& AText);

  void init_opts();
  void uninit_opts();
  void init_parse_context();
  void uninit_parse_context();
  // Evaluates "sws_flags" of Fsws_dict into Fsws_flags.
  void FetchSwsFlags();

  // Routes an option that the table does not know to the codec, format,
  // scaler or resampler options. 0 when consumed, AVERROR_OPTION_NOT_FOUND
  // when no library knows it, another negative code on a bad value.
  int opt_default(const char* AOpt, const char* AArg);

  // Splits the arguments into the global and the file group.
  int parse_options(const std::vector<const char*>& AArgs);

private:
  TCustomFFmpegOpt& FOwner;
};
