// "-target": the option sets of the disc and DV formats for one television
// norm.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Format.h"
#include "foundation/logger/Logger.h"
#include "transcode/options/CustomFFmpegOpt.h"

// Splits the argument into norm and format, collects that format's options in two lists, then
// applies them. It needs a file's options, since "vcd" also writes to them directly.
int TCustomFFmpegOpt::opt_target(TFileOptions* o, const char*, const char* AArg) {
  enum { PAL, NTSC, FILM };
  int norm = -1;
  const char* type = AArg;
  // Each prefix is tested against the whole argument, so just one is removed: "pal-dvd" gives PAL
  // and "dvd", while "pal-ntsc-dvd" leaves "ntsc-dvd", an unknown target.
  for (const auto& [prefix, value] : {std::pair{"pal-", PAL}, std::pair{"ntsc-", NTSC}, std::pair{"film-", FILM}})
    if (std::strncmp(AArg, prefix, std::strlen(prefix)) == 0) {
      norm = value;
      type = AArg + std::strlen(prefix);
    }
  // The match is exact and case-sensitive. It comes before the norm is guessed, so a misspelt
  // format is reported as such and not as a missing norm.
  const bool known = std::strcmp(type, "vcd") == 0 || std::strcmp(type, "svcd") == 0 || std::strcmp(type, "dvd") == 0 ||
                     std::strcmp(type, "dv") == 0 || std::strcmp(type, "dv50") == 0;
  if (!known) {
    const std::string message = Format("Unknown target: %s", AArg);
    CurrentLogger()->Log(this, llError, message);
    FOptions->SetOptionError(message);
    return AVERROR(EINVAL);
  }
  // A prefix wins; the guess is made only without one.
  if (norm < 0) norm = GuessTargetNorm();
  if (norm < 0)
    RaiseFatal(
        "Could not determine norm (PAL/NTSC/NTSC-Film) for target.\r\nPlease prefix target with \"pal-\", \"ntsc-\" "
        "or \"film-\",\r\nor set a framerate with \"-r xxx\".");

  // Film differs from NTSC only in this rate, about 23.976 instead of 29.97. The choices below
  // test for PAL alone, so film takes the NTSC picture sizes.
  const char* rate = norm == PAL ? "25" : norm == NTSC ? "30000/1001" : "24000/1001";
  // Table options go through apply_option, library options into the file
  // group's dictionaries.
  std::vector<std::pair<const char*, std::string>> table, library;
  if (std::strcmp(type, "vcd") == 0) {
    table = {{"codec:v", "mpeg1video"},
             {"codec:a", "mp2"},
             {"f", "vcd"},
             {"s", norm == PAL ? "352x288" : "352x240"},
             {"r", rate},
             {"pix_fmt", "yuv420p"},
             {"ar", "44100"},
             {"ac", "2"}};
    // Equal target, maximum and minimum rates ask for a constant video bit rate. The buffer size
    // is in bits: 327680 is 40 KiB.
    library = {{"b:v", "1150000"}, {"maxrate:v", "1150000"}, {"minrate:v", "1150000"}, {"bufsize:v", "327680"},
               {"b:a", "224000"},  {"packetsize", "2324"},   {"muxrate", "1411200"}};
    // The VCD standard's initial delay of the multiplexer.
    o->muxpreload = (36000 + 3 * 1200) / 90000.0f;
  } else if (std::strcmp(type, "svcd") == 0) {
    table = {{"codec:v", "mpeg2video"},
             {"codec:a", "mp2"},
             {"f", "svcd"},
             {"s", norm == PAL ? "480x576" : "480x480"},
             {"r", rate},
             {"pix_fmt", "yuv420p"},
             {"ar", "44100"}};
    // The "g" values keep a group of pictures at 0.6 s: 15 frames at 25 per second, or 18 at
    // 29.97. For film, 18 frames last about 0.75 s.
    library = {
        {"g", norm == PAL ? "15" : "18"}, {"b:v", "2040000"},   {"maxrate:v", "2516000"}, {"minrate:v", "0"},
        {"bufsize:v", "1835008"},         {"scan_offset", "1"}, {"b:a", "224000"},        {"packetsize", "2324"}};
  } else if (std::strcmp(type, "dvd") == 0) {
    table = {{"codec:v", "mpeg2video"},
             {"codec:a", "ac3"},
             {"f", "dvd"},
             {"s", norm == PAL ? "720x576" : "720x480"},
             {"r", rate},
             {"pix_fmt", "yuv420p"},
             {"ar", "48000"}};
    library = {{"g", norm == PAL ? "15" : "18"}, {"b:v", "6000000"},     {"maxrate:v", "9000000"}, {"minrate:v", "0"},
               {"bufsize:v", "1835008"},         {"packetsize", "2048"}, {"muxrate", "10080000"},  {"b:a", "448000"}};
  } else {
    // Both DV variants share all but the pixel format: "dv50" takes yuv422p for each norm, while
    // "dv" depends on it. The library list stays empty here.
    const bool dv50 = std::strcmp(type, "dv50") == 0;
    table = {{"f", "dv"},     {"s", norm == PAL ? "720x576" : "720x480"},
             {"r", rate},     {"pix_fmt", dv50 ? "yuv422p" : norm == PAL ? "yuv420p" : "yuv411p"},
             {"ar", "48000"}, {"ac", "2"}};
  }
  for (const auto& [name, value] : table) {
    // The first failure ends the target with its code; options applied before it stay set.
    const int ret = apply_option(o, name, value.c_str());
    if (ret < 0) return ret;
  }
  for (const auto& [name, value] : library) {
    const int ret = opt_default_new(o, name, value.c_str());
    if (ret < 0) return ret;
  }
  return 0;
}
