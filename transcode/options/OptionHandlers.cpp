// Handlers of the global options: logging, allocation limit, CPU flags,
// progress output, sync method, filter graphs, statistics files, hardware
// devices and the options this engine ignores or refuses.
#include <cstring>
#include <ctime>

#include "foundation/Format.h"
#include "foundation/logger/Logger.h"
#include "transcode/options/CustomFFmpegOpt.h"
#include "transcode/options/NumberParsing.h"
#include "transcode/options/ScriptFile.h"

// Returns 0, so parsing goes on, although the message is recorded as the option error. A recorded
// message alone therefore does not mean that the option failed; the return code decides.
int TCustomFFmpegOpt::opt_ignored(TFileOptions*, const char* AOpt, const char*) {
  const std::string message = Format("options \"%s\" not supported, ignore", AOpt);
  CurrentLogger()->Log(this, llWarning, message);
  FOptions->SetOptionError(message);
  return 0;
}

int TCustomFFmpegOpt::opt_refused(TFileOptions*, const char* AOpt, const char*) {
  const std::string message = Format("options \"%s\" not supported", AOpt);
  CurrentLogger()->Log(this, llError, message);
  FOptions->SetOptionError(message);
  return AVERROR(EINVAL);
}

// Accepts the option and drops its argument, so command lines that contain it still parse.
int TCustomFFmpegOpt::opt_hook(TFileOptions*, const char*, const char*) { return 0; }

// Works on a local copy of the flags and stores it only once the whole argument is understood, so
// a bad argument changes nothing. "repeat+level+verbose" clears the skip flag, sets the level flag
// and then sets the level to verbose.
int TCustomFFmpegOpt::opt_loglevel(TFileOptions*, const char*, const char* AArg) {
  static const struct {
    const char* name;
    int level;
  } kLevels[] = {{"quiet", AV_LOG_QUIET},     {"panic", AV_LOG_PANIC},     {"fatal", AV_LOG_FATAL},
                 {"error", AV_LOG_ERROR},     {"warning", AV_LOG_WARNING}, {"info", AV_LOG_INFO},
                 {"verbose", AV_LOG_VERBOSE}, {"debug", AV_LOG_DEBUG},     {"trace", AV_LOG_TRACE}};
  TRIZurora* logger = CurrentLogger();
  int flags = logger->LogFlags();
  const char* p = AArg;
  bool any_flag = false;
  // "[+|-]repeat" and "[+|-]level" words joined by "+", then the level.
  for (;;) {
    // Remembers the position before the sign, since the sign may turn out to belong to the level
    // and not to a flag word.
    const char* token = p;
    char cmd = 0;
    if (*p == '+' || *p == '-') cmd = *p++;
    // The word must be followed by the end of the text or by another sign, so "levels" does not
    // count as "level".
    auto word = [&](const char* AWord) {
      const size_t n = std::strlen(AWord);
      return std::strncmp(p, AWord, n) == 0 && (p[n] == 0 || p[n] == '+' || p[n] == '-');
    };
    if (word("repeat")) {
      // "repeat" asks for repeated lines, so it clears the skipping flag.
      if (cmd == '-')
        flags |= AV_LOG_SKIP_REPEATED;
      else
        flags &= ~AV_LOG_SKIP_REPEATED;
      p += 6;
    } else if (word("level")) {
      if (cmd == '-')
        flags &= ~AV_LOG_PRINT_LEVEL;
      else
        flags |= AV_LOG_PRINT_LEVEL;
      p += 5;
    } else {
      // A plus after a flag word is just a joint and is skipped. Any other sign is given back to
      // the level, so "-8" and the tail of "level-8" are both read as the number -8.
      p = (cmd == '+' && any_flag) ? token + 1 : token;
      break;
    }
    any_flag = true;
  }
  if (!*p) {
    // Without any flag word an empty rest means an empty argument, which is an error. With one,
    // the flags are set and the level stays as it is.
    if (!any_flag) goto invalid;
    logger->SetLogFlags(flags);
    return 0;
  }
  {
    // The block closes before the label because a goto may not jump into the scope of initialised
    // variables.
    int level = 0;
    bool found = false;
    for (const auto& l : kLevels)
      if (std::strcmp(p, l.name) == 0) {
        level = l.level;
        found = true;
      }
    int64_t number;
    if (!found && ParseDecimal(p, INT32_MIN, INT32_MAX, number)) {
      level = static_cast<int>(number);
      found = true;
    }
    if (!found) goto invalid;
    logger->SetLogFlags(flags);
    // The library levels are 8 apart and start at -8, so this gives consecutive numbers: quiet -8
    // becomes 0, info 32 becomes 5 and trace 56 becomes 8. A number between two steps drops to the
    // lower one, so 20 counts as 16 and becomes 3. The cast below relies on TLogLevel having the
    // same order.
    int ordinal = level / 8 + 1;
    if (level < -8 || ordinal < 0) ordinal = 0;
    // Larger numbers are accepted and mean the most detailed level: 100 gives 13 and is cut to 8.
    if (ordinal > 8) ordinal = 8;
    logger->SetLogLevel(static_cast<TLogLevel>(ordinal));
    return 0;
  }
invalid:
  std::string message = Format("Invalid loglevel \"%s\". Possible levels are numbers or:\r\n", AArg);
  for (const auto& l : kLevels) message += Format("\"%s\"\r\n", l.name);
  FOptions->SetOptionError(message);
  logger->Log(this, llError, message);
  return AVERROR(EINVAL);
}

int TCustomFFmpegOpt::opt_max_alloc(TFileOptions*, const char*, const char* AArg) {
  int64_t max;
  if (!ParseDecimal(AArg, 0, INT64_MAX, max)) {
    const std::string message = Format("Invalid max_alloc \"%s\".", AArg);
    CurrentLogger()->Log(this, llFatal, message);
    FOptions->SetOptionError(message);
    return AVERROR(EINVAL);
  }
  // The limit is global to libavutil, so it applies to the whole process and not just to this
  // task.
  ff::av_max_alloc(static_cast<size_t>(max));
  return 0;
}

// Parsing starts from the current flags and works on a copy; the result is forced only when the
// text was understood. Like the allocation limit, it then holds for the whole process.
int TCustomFFmpegOpt::opt_cpuflags(TFileOptions*, const char*, const char* AArg) {
  unsigned flags = static_cast<unsigned>(ff::av_get_cpu_flags());
  const int ret = ff::av_parse_cpu_caps(&flags, AArg);
  if (ret < 0) {
    const std::string message = Format("Failed to parse cpu flags \"%s\"", AArg);
    CurrentLogger()->Log(this, llFatal, message);
    FOptions->SetOptionError(message);
    return ret;
  }
  ff::av_force_cpu_flags(static_cast<int>(flags));
  return 0;
}

int TCustomFFmpegOpt::opt_progress(TFileOptions*, const char*, const char* AArg) {
  // "pipe:" without a number means standard output when opened for writing.
  const char* url = std::strcmp(AArg, "-") == 0 ? "pipe:" : AArg;
  // Stamped before the open, because avio_open2 may already poll FWriteCallback while it is
  // connecting.
  FLastWrite = ff::av_gettime_relative();
  AVIOContext* avio = nullptr;
  const int ret = ff::avio_open2(&avio, url, AVIO_FLAG_WRITE, &FWriteCallback, nullptr);
  if (ret < 0) {
    const std::string message = Format("Failed to open progress URL \"%s\": %s", url, ErrorText(ret).c_str());
    CurrentLogger()->Log(this, llError, message);
    FOptions->SetOptionError(message);
    return ret;
  }
  // Fprogress_avio takes ownership here. On a failed open this line is not reached, so a context
  // opened by an earlier -progress stays in place.
  Fprogress_avio.reset(avio);
  return 0;
}

// Names are compared without regard to case and tried first, then the numbers. "cfr" and "1" give
// the same method, and -1 can be given only as a number.
int TCustomFFmpegOpt::opt_vsync(TFileOptions*, const char* AOpt, const char* AArg) {
  static const struct {
    const char* name;
    int method;
  } kMethods[] = {{"cfr", 1}, {"vfr", 2}, {"passthrough", 0}, {"drop", 255}};
  for (const auto& m : kMethods)
    if (strcasecmp(AArg, m.name) == 0) {
      Fvideo_sync_method = m.method;
      return 0;
    }
  // A number is taken whatever an earlier option set, and anything else is
  // an error: a later -vsync must not be dropped silently.
  int64_t value;
  // The range check alone is not enough: 3 is a valid integer but not a method, so each accepted
  // number is listed.
  if (ParseDecimal(AArg, INT32_MIN, INT32_MAX, value) &&
      (value == -1 || value == 0 || value == 1 || value == 2 || value == 255)) {
    Fvideo_sync_method = static_cast<int>(value);
    return 0;
  }
  (void)AOpt;
  const std::string message = Format("The value for \"%s\" was \"%s\" which is invalid", "vsync", AArg);
  CurrentLogger()->Log(this, llError, message);
  FOptions->SetOptionError(message);
  return AVERROR(EINVAL);
}

int TCustomFFmpegOpt::opt_filter_complex(TFileOptions*, const char*, const char* AArg) {
  if (Ffiltergraphs.size() >= static_cast<size_t>(INT32_MAX) / sizeof(void*)) RaiseFatal("Array too big.");
  auto graph = std::make_unique<TFilterGraph>();
  // Taken before the push, so the index of a graph equals its position in the list.
  graph->index = static_cast<int>(Ffiltergraphs.size());
  graph->graph_desc = AArg;
  Ffiltergraphs.push_back(std::move(graph));
  // Set as soon as a graph exists; its description is stored here but not parsed.
  Finput_stream_potentially_available = 1;
  return 0;
}

// Reads the description from a file and then takes the same path as one given on the command line,
// so both kinds share the numbering.
int TCustomFFmpegOpt::opt_filter_complex_script(TFileOptions* o, const char* AOpt, const char* AArg) {
  std::string description, message;
  if (!ReadScriptFile(AArg, description, message)) {
    CurrentLogger()->Log(this, llError, message);
    FOptions->SetOptionError(message);
    // The code is chosen by the start of the message, so the wording in ReadScriptFile matters
    // here: if "Error opening file" were changed there, an unopened file would be reported as
    // EINVAL and not as ENOENT.
    return message.rfind("Error opening file", 0) == 0 ? AVERROR(ENOENT) : AVERROR(EINVAL);
  }
  return opt_filter_complex(o, AOpt, description.c_str());
}

// Builds a name from the local time of day and hands it to opt_vstats_file: 09:05:07 gives
// "vstats_090507.log". The two-digit fields keep the names the same length.
int TCustomFFmpegOpt::opt_vstats(TFileOptions* o, const char* AOpt, const char*) {
  const time_t now = std::time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  const std::string time_text = Format("%02d%02d%02d", local.tm_hour, local.tm_min, local.tm_sec);
  return opt_vstats_file(o, AOpt, Format("vstats_%s.log", time_text.c_str()).c_str());
}

// Stores the name without opening the file; the last option given wins.
int TCustomFFmpegOpt::opt_vstats_file(TFileOptions*, const char*, const char* AArg) {
  Fvstats_filename = AArg;
  return 0;
}

int TCustomFFmpegOpt::opt_sdp_file(TFileOptions*, const char*, const char* AArg) {
  Fsdp_filename = AArg;
  return 0;
}

// Cuts the text from left to right, with pos on the next separator or at npos once the text is
// used up. "vaapi=va:1,k=v" gives type "vaapi", name "va", device "1" and options "k=v". The
// device is added to the list only after it has really been created.
int TCustomFFmpegOpt::opt_init_hw_device(TFileOptions*, const char*, const char* AArg) {
  TRIZurora* log = CurrentLogger();
  if (std::strcmp(AArg, "list") == 0) {
    log->Log(this, llInfo, "Supported hardware device types:");
    for (AVHWDeviceType type = ff::av_hwdevice_iterate_types(AV_HWDEVICE_TYPE_NONE); type != AV_HWDEVICE_TYPE_NONE;
         type = ff::av_hwdevice_iterate_types(type))
      log->Log(this, llInfo, "%s", ff::av_hwdevice_get_type_name(type));
    // A negative code even though the listing worked, so the caller does not go on as if a device
    // had been set up.
    return AVERROR(EPERM);
  }
  // type[=name][:device[,key=value...]]
  const std::string spec = AArg;
  // For a bare type this is npos; substr then takes the whole text and both separator checks below
  // are skipped.
  const size_t type_end = spec.find_first_of("=:");
  const std::string type_name = spec.substr(0, type_end);
  const AVHWDeviceType type = ff::av_hwdevice_find_type_by_name(type_name.c_str());
  auto fail = [&](const std::string& AMessage, int ACode) {
    log->Log(this, llError, AMessage);
    FOptions->SetOptionError(AMessage);
    return ACode;
  };
  if (type == AV_HWDEVICE_TYPE_NONE)
    return fail(Format("Invalid device specification \"%s\": unknown device type", AArg), AVERROR(EINVAL));
  std::string name, device, options;
  size_t pos = type_end;
  if (pos != std::string::npos && spec[pos] == '=') {
    const size_t name_end = spec.find(':', pos + 1);
    name = spec.substr(pos + 1, name_end == std::string::npos ? std::string::npos : name_end - pos - 1);
    pos = name_end;
  }
  // An unnamed device gets its type plus the number of devices so far, "vaapi0" for the first. The
  // check for duplicates follows because such a name can also have been typed by the user.
  if (name.empty()) name = Format("%s%d", type_name.c_str(), static_cast<int>(Fhw_devices.size()));
  for (const THWDevice& d : Fhw_devices)
    if (d.name == name)
      return fail(Format("Invalid device specification \"%s\": named device already exists", AArg), AVERROR(EINVAL));
  if (pos != std::string::npos && spec[pos] == ':') {
    const std::string rest = spec.substr(pos + 1);
    const size_t comma = rest.find(',');
    // Only the first comma splits; later ones separate the options from each other.
    device = rest.substr(0, comma);
    if (comma != std::string::npos) options = rest.substr(comma + 1);
  }
  TDictionary dict;
  if (!options.empty() && ff::av_dict_parse_string(dict.Address(), options.c_str(), "=", ",", 0) < 0)
    return fail(Format("Invalid device specification \"%s\": failed to parse options", AArg), AVERROR(EINVAL));
  AVBufferRef* ref = nullptr;
  // An empty device text is passed as null, which lets the library pick its default device.
  const int ret = ff::av_hwdevice_ctx_create(&ref, type, device.empty() ? nullptr : device.c_str(), dict.Get(), 0);
  if (ret < 0) return fail(Format("Device creation failed: %s.", ErrorText(ret).c_str()), ret);
  THWDevice created;
  created.name = name;
  created.type = type;
  // The list entry becomes the owner of the reference; on the failure path above there is none to
  // release.
  created.device_ref.reset(ref);
  Fhw_devices.push_back(std::move(created));
  return 0;
}

int TCustomFFmpegOpt::opt_filter_hw_device(TFileOptions*, const char*, const char* AArg) {
  auto fail = [&](const std::string& AMessage) {
    CurrentLogger()->Log(this, llError, AMessage);
    FOptions->SetOptionError(AMessage);
    return AVERROR(EINVAL);
  };
  // A second choice is refused and does not replace the first.
  if (Ffilter_hw_device) return fail("Only one filter device can be used.");
  // Finds devices by exact name among those created so far, so -init_hw_device has to be handled
  // before this option.
  for (THWDevice& d : Fhw_devices)
    if (d.name == AArg) {
      Ffilter_hw_device = &d;
      return 0;
    }
  return fail(Format("Invalid filter device %s.", AArg));
}

// The old name still works: after the warning its value is handed to opt_default_new under the
// current name. opt_video_standard does the same.
int TCustomFFmpegOpt::opt_video_channel(TFileOptions* o, const char*, const char* AArg) {
  CurrentLogger()->Log(this, llWarning, "This option is deprecated, use -channel.");
  return opt_default_new(o, "channel", AArg);
}

int TCustomFFmpegOpt::opt_video_standard(TFileOptions* o, const char*, const char* AArg) {
  CurrentLogger()->Log(this, llWarning, "This option is deprecated, use -standard.");
  return opt_default_new(o, "standard", AArg);
}

// Logged as a warning but returned as an error, so the option is refused and its advice is kept as
// the option error.
int TCustomFFmpegOpt::opt_sameq(TFileOptions*, const char* AOpt, const char*) {
  const std::string message = Format(
      "Option \"%s\" was removed. If you are looking for an option to preserve the quality (which is not what -%s "
      "was for), use -qscale 0 or an equivalent quality factor option.",
      AOpt, AOpt);
  CurrentLogger()->Log(this, llWarning, message);
  FOptions->SetOptionError(message);
  return AVERROR(EINVAL);
}

int TCustomFFmpegOpt::opt_VideoHookBitsPixel(TFileOptions*, const char*, const char* AArg) {
  int64_t value;
  if (!ParseDecimal(AArg, INT32_MIN, INT32_MAX, value)) {
    const std::string message = Format("\"%s\" is not a valid integer value", AArg);
    CurrentLogger()->Log(this, llError, message);
    FOptions->SetOptionError(message);
    return AVERROR(EINVAL);
  }
  // The setter reports a bad value by throwing. Handlers report by return code, so the exception
  // is turned into a message and EINVAL here.
  try {
    SetVideoHookBitsPixel(static_cast<int>(value));
  } catch (const std::exception& e) {
    CurrentLogger()->Log(this, llError, "%s", e.what());
    FOptions->SetOptionError(e.what());
    return AVERROR(EINVAL);
  }
  return 0;
}
