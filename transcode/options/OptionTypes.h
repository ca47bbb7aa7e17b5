// The records of the option table and of one parse: a table row, one parsed
// occurrence, a group of occurrences with the dictionaries routed to the
// FFmpeg libraries, and the parse context of a task.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/Dictionary.h"

class TCustomFFmpegOpt;
struct TFileOptions;

// Bits of TOptionDef::flags.
enum : uint32_t {
  HAS_ARG = 0x1,   // takes the next argument
  OPT_BOOL = 0x2,  // int 0/1
  OPT_EXPERT = 0x4,
  OPT_STRING = 0x8,
  OPT_VIDEO = 0x10,
  OPT_AUDIO = 0x20,
  OPT_INT = 0x80,
  OPT_FLOAT = 0x100,
  OPT_SUBTITLE = 0x200,
  OPT_INT64 = 0x400,
  OPT_EXIT = 0x800,  // informational: only selects the handler
  OPT_DATA = 0x1000,
  OPT_PERFILE = 0x2000,  // per-file option handled by a handler
  OPT_OFFSET = 0x4000,   // per-file option stored in a TFileOptions slot
  OPT_SPEC = 0x8000,     // per-stream list in a TFileOptions slot
  OPT_TIME = 0x10000,    // microseconds
  OPT_DOUBLE = 0x20000,
  OPT_INPUT = 0x40000,
  OPT_OUTPUT = 0x80000,
};

// The direction arguments of ParseOptions.
constexpr uint32_t kInputDirection = OPT_INPUT;
constexpr uint32_t kOutputDirection = OPT_OUTPUT;

// A handler bound to the task: (file being filled or null for a global
// option, option name as typed, argument) -> 0 or a negative error code.
using TOptionHandler = int (TCustomFFmpegOpt::*)(TFileOptions* AOptions, const char* AOpt, const char* AArg);

// The TFileOptions slots that per-file rows write (see FileOptions.h).
enum class TFileSlot : uint8_t;

union TOptionDefUnion {
  void* dst_ptr;            // task field of a global value option
  TOptionHandler func_arg;  // handler rows
  TFileSlot off;            // rows with OPT_OFFSET or OPT_SPEC
};

struct TOptionDef {
  const char* name;
  uint32_t flags;
  TOptionDefUnion u;
  const char* help;
  const char* argname;
};

// One parsed occurrence.
struct TOption {
  const TOptionDef* opt;
  std::string key;  // as typed, stream specifier included
  std::string val;  // "1" without argument, "0" for a "no"-prefixed boolean
};

struct TOptionGroup {
  std::vector<TOption> opts;
  int nb_opts() const { return static_cast<int>(opts.size()); }

  TDictionary codec_opts;
  TDictionary format_opts;
  TDictionary resample_opts;
  TDictionary sws_dict;
  TDictionary swr_opts;
};

struct TOptionParseContext {
  TOptionGroup global_opts;
  TOptionGroup file_opts;
};

// One (stream specifier, value) entry of a per-stream list. The value lives
// in the member of the row's type.
struct TSpecifierOpt {
  std::string specifier;  // text after the first ":" of the typed name; empty matches all
  std::string str;
  int i = 0;
  int64_t i64 = 0;
  float f = 0;
  double dbl = 0;
};
using TSpecifierList = std::vector<TSpecifierOpt>;
