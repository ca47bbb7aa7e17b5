// Parsing one file's argument string: the split into groups, applying the
// groups to the task and the file's options, and storing single values.
#include <cmath>
#include <cstring>

#include "foundation/EngineError.h"
#include "foundation/Format.h"
#include "foundation/logger/Logger.h"
#include "transcode/options/ArgumentSplitter.h"
#include "transcode/options/CustomFFmpegOpt.h"
#include "transcode/options/NumberParsing.h"

namespace {
// Rows with one of these flags are stored by store_option itself; without them the row's union
// holds a handler, so dst_ptr must not be read.
constexpr uint32_t kTypeFlags = OPT_STRING | OPT_BOOL | OPT_INT | OPT_INT64 | OPT_TIME | OPT_FLOAT | OPT_DOUBLE;
}  // namespace

// Compares the name up to its first colon, with exact length and case, and returns the first row
// that fits. "codec:v" is cut to five characters and finds "codec", not "c". Returns nullptr for
// an unknown name or while no table has been built.
const TOptionDef* TCustomFFmpegOpt::FindOption(const char* AName) const {
  if (!FOptionDef) return nullptr;
  // The typed name may carry a stream specifier after its first ":".
  const char* colon = std::strchr(AName, ':');
  const size_t len = colon ? static_cast<size_t>(colon - AName) : std::strlen(AName);
  for (const TOptionDef* po = FOptionDef; po->name; ++po)
    if (std::strlen(po->name) == len && std::memcmp(po->name, AName, len) == 0) return po;
  return nullptr;
}

// Searches the whole string for "loglevel" first and for "v" only if that is absent, and applies
// just the first hit. Needs a built table, since the loop below reads FOptionDef without a null
// check.
void TCustomFFmpegOpt::EarlyLogLevel(const std::vector<const char*>& AArgs) {
  // A per-file row without a direction flag would be turned down by the direction check in
  // apply_group for inputs and outputs alike.
  for (const TOptionDef* po = FOptionDef; po->name; ++po)
    EngineAssert(!(po->flags & OPT_PERFILE) || (po->flags & (OPT_INPUT | OPT_OUTPUT)),
                 "per-file option without direction");
  // The level applies before anything else is parsed, so that the parse's
  // own messages already obey it.
  for (const char* wanted : {"loglevel", "v"}) {
    for (size_t i = 0; i < AArgs.size(); ++i) {
      const char* cur = AArgs[i];
      if (cur[0] != '-' || !cur[1]) continue;
      ++cur;
      const TOptionDef* po = FindOption(cur);
      // Resolves a negated switch such as "nostats" to its row, which shows that no argument
      // follows it.
      if (!po && cur[0] == 'n' && cur[1] == 'o') po = FindOption(cur + 2);
      if ((!po && std::strcmp(cur, wanted) == 0) || (po && std::strcmp(po->name, wanted) == 0)) {
        // The result is dropped because the same option runs again with the global group, where an
        // error is reported. A missing level is left for parse_options to report.
        if (i + 1 < AArgs.size()) opt_loglevel(nullptr, wanted, AArgs[i + 1]);
        return;
      }
      // Steps over the argument so that a value spelled like an option is not taken for one. An
      // unknown name is assumed to be a library option, and those take an argument: for "-crf 23"
      // the 23 is skipped.
      if (!po || (po->flags & HAS_ARG)) ++i;
    }
  }
}

// Splits the string, sorts its words into a global and a file group, then applies globals, presets
// and file options in that order. Returns 0 or the first negative code. With HaltOnInvalidOption
// clear it returns 0 even after errors, which then appear only in the log.
int TCustomFFmpegOpt::ParseOptions(TFileOptions& AOptions, const std::string& AArgs, uint32_t ADirection,
                                   const std::string& AFileName, const std::string& AGroupLabel,
                                   const std::string& APresets) {
  BuildOptionTable();
  TFFOptions& opts = *FOptions;
  int first_error = 0;
  // With HaltOnInvalidOption clear a failing step is logged and the next
  // one still runs, so that everything valid is applied.
  auto go_on = [&](int ARet) {
    if (ARet < 0 && first_error == 0) first_error = ARet;
    return ARet >= 0 || !HaltOnInvalidOption;
  };

  if (AArgs.empty()) {
    // Without arguments only the presets are applied, so text from an earlier call has to be
    // dropped here too.
    opts.FOptionErrorText.clear();
    go_on(ParsePresets(AOptions, AGroupLabel, APresets));
  } else {
    CurrentLogger()->Log(this, llInfo, "ParseOptions for %s: %s", AGroupLabel.c_str(), AArgs.c_str());
    const TArgumentList list = SplitArguments(AArgs);
    const std::vector<const char*> args = list.Args();
    EarlyLogLevel(args);
    // Cleared after EarlyLogLevel, so that anything its handler call left in the text is not
    // reported as an error of this parse.
    opts.FOptionErrorText.clear();
    // When halting, the && chain ends at the first failure. Global options run without file
    // options and with direction 0, which turns the direction check off. The file's own options
    // come last, after the presets.
    if (go_on(opts.parse_options(args)) &&
        (opts.Foctx.global_opts.opts.empty() || go_on(apply_group(nullptr, opts.Foctx.global_opts, 0, "global", ""))) &&
        go_on(ParsePresets(AOptions, AGroupLabel, APresets)) && !opts.Foctx.file_opts.opts.empty())
      go_on(apply_group(&AOptions, opts.Foctx.file_opts, ADirection, AGroupLabel, AFileName));
  }

  if (first_error >= 0) return 0;
  const std::string text = ErrorText(first_error);
  CurrentLogger()->Log(this, llFatal, text);
  if (!HaltOnInvalidOption) return 0;
  // The specific messages come first and the general text for the code follows on a new line.
  FLastErrMsg = opts.FOptionErrorText.empty() ? text : opts.FOptionErrorText + "\r\n" + text;
  return first_error;
}

// Applies the options in the order they were typed. When halting it returns at the first failure;
// otherwise it runs through the whole group and returns the first error.
int TCustomFFmpegOpt::apply_group(TFileOptions* AOptions, TOptionGroup& AGroup, uint32_t ADirection,
                                  const std::string& AGroupLabel, const std::string& AFileName) {
  TRIZurora* log = CurrentLogger();
  log->Log(this, llDebug, "Parsing a group of options: %s.\n", AGroupLabel.c_str());
  int first_error = 0;
  for (const TOption& o : AGroup.opts) {
    int ret;
    // An output-only option such as "shortest" shares no bit with an input direction and ends as
    // EINVAL. Direction 0 skips the test.
    if (ADirection && !(o.opt->flags & ADirection)) {
      const std::string message = Format(
          "Option %s (%s) cannot be applied to %s %s -- you are trying to apply an input option to an output file or "
          "vice versa. Move this option before the file it belongs to.",
          o.key.c_str(), o.opt->help, AGroupLabel.c_str(), AFileName.c_str());
      log->Log(this, llError, message + "\n");
      FOptions->AppendOptionError(message);
      ret = AVERROR(EINVAL);
    } else {
      log->Log(this, llDebug, "Applying option %s (%s) with argument %s.\n", o.key.c_str(), o.opt->help, o.val.c_str());
      // The key is passed as typed, since store_option reads the stream specifier from it and
      // shared handlers know their option only by it.
      ret = store_option(AOptions, o.opt, o.key.c_str(), o.val.c_str());
    }
    if (ret < 0) {
      if (HaltOnInvalidOption) return ret;
      if (first_error == 0) first_error = ret;
    }
  }
  log->Log(this, llDebug, "Successfully parsed a group of options.\n");
  return first_error;
}

// The row's flags decide both where the value goes and how the text is converted. Unreadable
// numbers go to RaiseFatal, while a handler reports failure through a negative return code.
int TCustomFFmpegOpt::store_option(TFileOptions* AOptions, const TOptionDef* ADef, const char* AOpt, const char* AArg) {
  const uint32_t flags = ADef->flags;
  void* dst;
  // Per-file rows name a slot that is resolved against this file's options, so they cannot be
  // applied with a null AOptions.
  if (flags & (OPT_OFFSET | OPT_SPEC)) {
    EngineAssert(AOptions != nullptr, "per-file option applied without file options");
    dst = AOptions->SlotAddress(ADef->u.off);
  } else {
    dst = (flags & kTypeFlags) ? ADef->u.dst_ptr : nullptr;
  }

  TSpecifierOpt* entry = nullptr;
  // Each use appends an entry instead of replacing one, so "-c:v a -c:a b" leaves two entries,
  // with specifiers "v" and "a". Without a colon the specifier is empty.
  if (flags & OPT_SPEC) {
    auto& list = *static_cast<TSpecifierList*>(dst);
    const char* colon = std::strchr(AOpt, ':');
    // Keeps the list's size in bytes within a 32-bit signed integer.
    if (list.size() >= static_cast<size_t>(INT32_MAX) / sizeof(TSpecifierOpt)) RaiseFatal("Array too big.");
    list.emplace_back();
    // The pointer stays valid because the list does not grow again before the value has been
    // written.
    entry = &list.back();
    entry->specifier = colon ? colon + 1 : "";
  }

  if (flags & OPT_STRING) {
    *(entry ? &entry->str : static_cast<std::string*>(dst)) = AArg;
  } else if (flags & (OPT_BOOL | OPT_INT)) {
    int64_t value;
    // Switches are stored as int too, so the target of an OPT_BOOL row must be an int. 2147483648
    // is one above the limit and is refused.
    if (!ParseDecimal(AArg, INT32_MIN, INT32_MAX, value))
      RaiseFatal("Expected integer for \"%s\" but found \"%s\"", AOpt, AArg);
    *(entry ? &entry->i : static_cast<int*>(dst)) = static_cast<int>(value);
  } else if (flags & OPT_INT64) {
    int64_t value;
    if (!ParseDecimal(AArg, INT64_MIN, INT64_MAX, value))
      RaiseFatal("Expected int64 for \"%s\" but found \"%s\"", AOpt, AArg);
    *(entry ? &entry->i64 : static_cast<int64_t*>(dst)) = value;
  } else if (flags & OPT_TIME) {
    int64_t value;
    // The last argument 1 asks for a duration, which is returned in microseconds: "00:01:30"
    // becomes 90000000.
    if (ff::av_parse_time(&value, AArg, 1) < 0)
      RaiseFatal("Invalid %s specification for \"%s\": \"%s\"", "duration", AOpt, AArg);
    *(entry ? &entry->i64 : static_cast<int64_t*>(dst)) = value;
  } else if (flags & OPT_FLOAT) {
    double value;
    // Parsed as double and checked against the largest finite float first, so that the cast below
    // cannot overflow.
    if (!ParseLocaleDouble(AArg, value) || std::fabs(value) > 3.4028234663852886e38)
      RaiseFatal("Expected float for \"%s\" but found \"%s\"", AOpt, AArg);
    *(entry ? &entry->f : static_cast<float*>(dst)) = static_cast<float>(value);
  } else if (flags & OPT_DOUBLE) {
    double value;
    if (!ParseLocaleDouble(AArg, value)) RaiseFatal("Expected double for \"%s\" but found \"%s\"", AOpt, AArg);
    *(entry ? &entry->dbl : static_cast<double*>(dst)) = value;
  } else if (ADef->u.func_arg) {
    // Starts the text afresh, so that after a failure it holds what this handler added, followed
    // by the message below.
    FOptions->FOptionErrorText.clear();
    const int ret = (this->*ADef->u.func_arg)(AOptions, AOpt, AArg);
    if (ret < 0) {
      const std::string message =
          Format("Failed to set value \"%s\" for option \"%s\": %s", AArg, AOpt, ErrorText(ret).c_str());
      FOptions->AppendOptionError(message);
      CurrentLogger()->Log(this, llError, message);
      return ret;
    }
  }
  return 0;
}

// Applies one option at once, without groups or a direction check. Returns 1 if the option takes
// an argument, 0 if not, and a negative code on failure.
int TCustomFFmpegOpt::apply_option(TFileOptions* AOptions, const char* AOpt, const char* AArg) {
  BuildOptionTable();
  const TOptionDef* po = FindOption(AOpt);
  // Only switches can be negated: "novn" finds "vn" and stores "0", whatever argument was passed.
  if (!po && AOpt[0] == 'n' && AOpt[1] == 'o') {
    const TOptionDef* negated = FindOption(AOpt + 2);
    if (negated && (negated->flags & OPT_BOOL)) {
      po = negated;
      AArg = "0";
    }
  } else if (po && (po->flags & OPT_BOOL)) {
    AArg = "1";
  }
  if (!po) {
    const std::string message = Format("Unrecognized option \"%s\".", AOpt);
    CurrentLogger()->Log(this, llError, message + "\n");
    FOptions->AppendOptionError(message);
    return AVERROR_OPTION_NOT_FOUND;
  }
  // Only a null argument counts as missing; an empty string is passed on.
  if ((po->flags & HAS_ARG) && !AArg) {
    const std::string message = Format("Missing argument for option \"%s\".", AOpt);
    CurrentLogger()->Log(this, llError, message + "\n");
    FOptions->AppendOptionError(message);
    return AVERROR(EINVAL);
  }
  const int ret = store_option(AOptions, po, AOpt, AArg ? AArg : "1");
  if (ret < 0) return ret;
  return (po->flags & HAS_ARG) ? 1 : 0;
}

int TCustomFFmpegOpt::opt_default_new(TFileOptions* AOptions, const char* AOpt, const char* AArg) {
  // The routing dictionaries of the split are swapped with the file group's
  // for this one call, so the option lands in the file group directly.
  (void)AOptions;
  TFFOptions& opts = *FOptions;
  TOptionGroup& g = opts.Foctx.file_opts;
  // By now parse_options has moved its dictionaries into the file group, so without the swap
  // opt_default would fill the fresh ones instead.
  std::swap(opts.Fcodec_opts, g.codec_opts);
  std::swap(opts.Fformat_opts, g.format_opts);
  std::swap(opts.Fsws_dict, g.sws_dict);
  std::swap(opts.Fswr_opts, g.swr_opts);
  std::swap(opts.Fresample_opts, g.resample_opts);
  const int ret = opts.opt_default(AOpt, AArg);
  // Swapped back on failure as well, before the code is returned.
  std::swap(opts.Fcodec_opts, g.codec_opts);
  std::swap(opts.Fformat_opts, g.format_opts);
  std::swap(opts.Fsws_dict, g.sws_dict);
  std::swap(opts.Fswr_opts, g.swr_opts);
  std::swap(opts.Fresample_opts, g.resample_opts);
  return ret;
}

// Looks each name up in the table first, then offers it to the library, and only then tries it as
// a negated switch. Table options are merely queued here; library options go straight into the
// dictionaries.
int TFFOptions::parse_options(const std::vector<const char*>& AArgs) {
  TRIZurora* log = CurrentLogger();
  TCustomFFmpegOpt& task = FOwner;
  const bool halt = task.HaltOnInvalidOption;
  log->Log(&task, llDebug, "Parsing the options.\n");
  const size_t argc = AArgs.size();
  size_t i = 0;
  while (i < argc) {
    const char* arg = AArgs[i++];
    log->Log(&task, llDebug, "Reading option \"%s\" ... ", arg);
    if (arg[0] == '-' && arg[1]) {
      const char* name = arg + 1;
      if (const TOptionDef* po = task.FindOption(name)) {
        const char* value = "1";
        if (po->flags & HAS_ARG) {
          if (i >= argc) {
            const std::string message = Format("Missing argument for option \"%s\".", name);
            log->Log(&task, llError, message + "\n");
            AppendOptionError(message);
            // Only this last option is lost when the parse goes on.
            if (halt) return AVERROR(EINVAL);
            break;
          }
          // The next word is the value whatever it looks like, so "-ss -10" works.
          value = AArgs[i++];
        }
        // Decides when the option is applied: the global group runs before the presets, the file
        // group after them.
        TOptionGroup& group = (po->flags & (OPT_PERFILE | OPT_OFFSET | OPT_SPEC)) ? Foctx.file_opts : Foctx.global_opts;
        group.opts.push_back(TOption{po, name, value});
        log->Log(&task, llDebug, "matched as option \"%s\" (%s) with argument \"%s\".\n", po->name, po->help, value);
        continue;
      }
      // A library option needs a value, so an unknown last word goes directly to the negation
      // test.
      if (i < argc) {
        const int ret = opt_default(name, AArgs[i]);
        if (ret >= 0) {
          log->Log(&task, llDebug, "matched as AVOption \"%s\" with argument \"%s\".\n", name, AArgs[i]);
          ++i;
          continue;
        }
        if (ret != AVERROR_OPTION_NOT_FOUND) {
          log->Log(&task, llError, "Error parsing option \"%s\" with argument \"%s\".\n", name, AArgs[i]);
          if (halt) return ret;
          // Skipped together with the argument that the library refused.
          ++i;
          continue;
        }
      }
      // "-novn" is queued as "vn" with "0". Other kinds of option have no negated form.
      if (name[0] == 'n' && name[1] == 'o') {
        const TOptionDef* po = task.FindOption(name + 2);
        if (po && (po->flags & OPT_BOOL)) {
          TOptionGroup& group =
              (po->flags & (OPT_PERFILE | OPT_OFFSET | OPT_SPEC)) ? Foctx.file_opts : Foctx.global_opts;
          group.opts.push_back(TOption{po, name + 2, "0"});
          log->Log(&task, llDebug, "matched as option \"%s\" (%s) with argument 0.\n", po->name, po->help);
          continue;
        }
      }
      const std::string message = Format("Unrecognized option \"%s\".", name);
      log->Log(&task, llError, message + "\n");
      AppendOptionError(message);
      if (halt) return AVERROR_OPTION_NOT_FOUND;
      // Only the name is dropped. For an unknown "-foo 5" the 5 is read next as a word of its own
      // and logged as invalid.
      continue;
    }
    // A word that is no option: with the file named outside the string
    // there is nothing it could be.
    if (halt) {
      if (arg[0]) {
        SetOptionError(Format("Failed to parse options on \"%s\"", arg));
        log->Log(&task, llError, "Failed to parse options on \"%s\"\n", arg);
      } else {
        SetOptionError("Failed to parse options");
        log->Log(&task, llError, "Failed to parse options\n");
      }
      return AVERROR(EINVAL);
    }
    if (arg[0])
      log->Log(&task, llWarning, "Invalid option \"%s\" found while parsing options, ignore\n", arg);
    else
      log->Log(&task, llWarning, "Invalid option found while parsing options, ignore\n");
  }

  TOptionGroup& file = Foctx.file_opts;
  // The moves below would overwrite options left from an earlier parse, so the group has to arrive
  // empty.
  EngineAssert(file.codec_opts.Empty() && file.format_opts.Empty() && file.resample_opts.Empty() &&
                   file.sws_dict.Empty() && file.swr_opts.Empty(),
               "file group already holds library options");
  file.codec_opts = std::move(Fcodec_opts);
  file.format_opts = std::move(Fformat_opts);
  file.resample_opts = std::move(Fresample_opts);
  file.sws_dict = std::move(Fsws_dict);
  file.swr_opts = std::move(Fswr_opts);
  // Has to follow the moves, which have just emptied these members.
  init_opts();
  log->Log(&task, llDebug, "Finished parsing the options.\n");
  // Also reached after skipped words when not halting, so 0 means that the groups can be applied,
  // not that each word was understood.
  return 0;
}
