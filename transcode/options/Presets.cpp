// Presets: "key=value" lines given with a file's options or read from a
// preset file ("-apre", "-vpre", "-spre", "-fpre").
#include <filesystem>

#include "foundation/Format.h"
#include "foundation/logger/Logger.h"
#include "transcode/options/CustomFFmpegOpt.h"

namespace {

// The cast makes bytes from 0x80 up compare as large values. With a signed char they would be
// negative, and the bytes of UTF-8 text would be trimmed as blanks.
bool IsTrimmed(char AChar) { return static_cast<unsigned char>(AChar) <= ' '; }

std::string Trim(const std::string& AText) {
  size_t begin = 0, end = AText.size();
  while (begin < end && IsTrimmed(AText[begin])) ++begin;
  while (end > begin && IsTrimmed(AText[end - 1])) --end;
  return AText.substr(begin, end - begin);
}

// Resumes the search after the inserted text, so turning "\n" into "\r\n" does not find its own
// line feed again. AFrom must not be empty: an empty one matches at each position and the loop
// would not end.
void ReplaceAll(std::string& AText, const std::string& AFrom, const std::string& ATo) {
  size_t pos = 0;
  while ((pos = AText.find(AFrom, pos)) != std::string::npos) {
    AText.replace(pos, AFrom.size(), ATo);
    pos += ATo.size();
  }
}

// Trimmed, with every line break (CR LF, CR, LF) and every "<CRLF>" made LF.
std::string NormaliseLines(const std::string& AText) {
  std::string text = Trim(AText);
  // CR LF goes first; otherwise the next step would turn its CR into a second line feed.
  ReplaceAll(text, "\r\n", "\n");
  ReplaceAll(text, "\r", "\n");
  ReplaceAll(text, "<CRLF>", "\n");
  return text;
}

// True only if both texts end together: "acodecs" against "acodec" matches six letters, but one is
// left over.
bool EqualsNoCase(const std::string& A, const char* B) {
  size_t i = 0;
  for (; i < A.size() && B[i]; ++i)
    if (std::tolower(static_cast<unsigned char>(A[i])) != std::tolower(static_cast<unsigned char>(B[i]))) return false;
  return i == A.size() && !B[i];
}

}  // namespace

// Blank text succeeds at once. The other text goes to ApplyPresetLines without source names, so
// its messages carry no prefix.
int TCustomFFmpegOpt::ParsePresets(TFileOptions& AOptions, const std::string& AGroupLabel,
                                   const std::string& APresets) {
  const std::string text = NormaliseLines(APresets);
  if (text.empty()) return 0;
  // The log shows the text as given, with "<CRLF>" left in place. Breaks are first reduced to LF,
  // so that an existing CR LF does not gain a second CR.
  std::string shown = APresets;
  ReplaceAll(shown, "\r\n", "\n");
  ReplaceAll(shown, "\r", "\n");
  ReplaceAll(shown, "\n", "\r\n");
  CurrentLogger()->Log(this, llInfo, "ParsePresets for %s:%s%s", AGroupLabel.c_str(), "\r\n", shown.c_str());
  return ApplyPresetLines(AOptions, text, "", "");
}

// Applies the lines in order and does not undo earlier ones when a later one fails.
int TCustomFFmpegOpt::ApplyPresetLines(TFileOptions& AOptions, const std::string& AText, const std::string& ASource,
                                       const std::string& ASourceName) {
  BuildOptionTable();
  TRIZurora* log = CurrentLogger();
  TFFOptions& opts = *FOptions;
  // Messages of a preset file name the file.
  const std::string syntax_prefix = ASource.empty() ? "" : ASource + ": ";
  const std::string option_prefix = ASourceName.empty() ? "" : ASourceName + ": ";
  size_t start = 0;
  // The bound includes the size so that the last line needs no line feed. "a=1\nb=2" has size 7:
  // the starts are 0 and 4, then 8 ends the loop.
  while (start <= AText.size()) {
    size_t end = AText.find('\n', start);
    if (end == std::string::npos) end = AText.size();
    const std::string line = Trim(AText.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;

    // Splits at the first "=", so "x=a=b" gives "x" and "a=b". Without one the value is empty,
    // which counts as invalid syntax.
    const size_t eq = line.find('=');
    const std::string key = eq == std::string::npos ? line : line.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : line.substr(eq + 1);
    if (key.empty() || value.empty()) {
      const std::string message = syntax_prefix + Format("Invalid syntax: \"%s\"", line.c_str());
      log->Log(this, llError, message);
      if (HaltOnInvalidOption) {
        opts.SetOptionError(message);
        return AVERROR(EINVAL);
      }
    }
    log->Log(this, llDebug, "Applying preset %s with argument %s.\n", key.c_str(), value.c_str());
    // Text left by a failure that was tolerated on an earlier line must not mix with this line's.
    opts.FOptionErrorText.clear();

    int ret;
    // These four names match in any letter case and go straight to their codec handlers; other
    // keys reach opt_default_new as typed.
    if (EqualsNoCase(key, "acodec"))
      ret = opt_audio_codec(&AOptions, key.c_str(), value.c_str());
    else if (EqualsNoCase(key, "vcodec"))
      ret = opt_video_codec(&AOptions, key.c_str(), value.c_str());
    else if (EqualsNoCase(key, "scodec"))
      ret = opt_subtitle_codec(&AOptions, key.c_str(), value.c_str());
    else if (EqualsNoCase(key, "dcodec"))
      ret = opt_data_codec(&AOptions, key.c_str(), value.c_str());
    else
      ret = opt_default_new(&AOptions, key.c_str(), value.c_str());
    if (ret < 0) {
      const std::string message =
          option_prefix + Format("Invalid option or argument: \"%s\", parsed as \"%s\" = \"%s\"", line.c_str(),
                                 key.c_str(), value.c_str());
      log->Log(this, llError, message);
      // Unless halting is set, a rejected option is only logged and the following lines still
      // apply, so the result can be 0 despite errors.
      if (HaltOnInvalidOption) {
        opts.AppendOptionError(message);
        return ret;
      }
    }
  }
  return 0;
}

// A preset that cannot be read fails whatever HaltOnInvalidOption says; that switch governs only
// the lines inside.
int TCustomFFmpegOpt::opt_preset(TFileOptions* o, const char* AOpt, const char* AArg) {
  (void)AOpt;
  std::string content;
  std::error_code ec;
  // Only a regular file: a device or pipe could block the parse forever.
  if (!std::filesystem::is_regular_file(AArg, ec) || !ReadTextFile(AArg, content)) {
    const std::string message = Format("Preset file \"%s\" not found", AArg);
    CurrentLogger()->Log(this, llError, message);
    FOptions->SetOptionError(message);
    return AVERROR(EINVAL);
  }
  CurrentLogger()->Log(this, llInfo, "Parse preset file: %s", AArg);
  // Syntax errors are prefixed with the path as given, rejected options with the bare file name.
  return ApplyPresetLines(*o, NormaliseLines(content), AArg, std::filesystem::path(AArg).filename().string());
}
