// libFuzzer target: random argument strings and presets through a fresh
// task's parser. Bad input must end as an error code or an FFmpegException,
// never a crash, leak or hang.
//
// Input: one byte of switches (bit 0 output direction, bit 1 halt on
// invalid options), then the argument string, a zero byte, and the presets.
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/binding/FFEntries.h"
#include "foundation/binding/FFLoader.h"
#include "foundation/logger/Logger.h"
#include "transcode/options/CustomFFmpegOpt.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!FFLoader().Load(EncoderLibraries)) std::abort();
  ff::av_log_set_level(AV_LOG_QUIET);
  // Options such as -vstats_file or -fpre name files: keep them in a
  // scratch folder of their own.
  char folder[] = "/tmp/tamblor-fuzz-XXXXXX";
  if (!mkdtemp(folder) || chdir(folder) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  if (ASize < 1) return 0;
  const std::string text(reinterpret_cast<const char*>(AData) + 1, ASize - 1);
  const size_t zero = text.find('\0');
  const std::string args = text.substr(0, zero);
  const std::string presets = zero == std::string::npos ? "" : text.substr(zero + 1);
  // -progress opens URLs for writing, which would reach for the network.
  if (args.find("progress") != std::string::npos) return 0;

  TCustomFFmpegOpt task;
  task.HaltOnInvalidOption = AData[0] & 2;
  task.FWriteTimeout = 1000;
  task.BuildOptionTable();
  TFileOptions options;
  options.init(task);
  try {
    const bool output = AData[0] & 1;
    task.ParseOptions(options, args, output ? kOutputDirection : kInputDirection, output ? "out.mp4" : "in",
                      output ? "output file" : "input file", presets);
  } catch (const FFmpegException&) {
    // A value that cannot be converted: an error with a message, as intended.
  }
  options.uninit(task);

  // Process-wide settings that some options change.
  ff::av_max_alloc(INT_MAX);
  ff::av_force_cpu_flags(-1);
  CurrentLogger()->SetLogLevel(llQuiet);
  ff::av_log_set_level(AV_LOG_QUIET);
  return 0;
}
