/*
 * Takes a capture source name apart and stores the window and sound choices in the capture
 * context. parse_source_name cuts the name into a video and an audio text; the first goes straight
 * to ParseSourceInteger, the second to ParseSoundSources, which converts each source through
 * ParseSoundSource and so ends in ParseSourceInteger for whatever is not a word. Failures travel
 * up as a false result with one error text, which is logged once, at the end.
 */
#include "capture/SourceName.h"

#include <optional>

#include "capture/CaptureContext.h"

namespace {

// Gives 0 to 15, or -1 for other characters. Letters count here even for a decimal number, so the
// caller must also check the digit against its base.
int HexDigit(char AChar) {
  if (AChar >= '0' && AChar <= '9') return AChar - '0';
  if (AChar >= 'a' && AChar <= 'f') return AChar - 'a' + 10;
  if (AChar >= 'A' && AChar <= 'F') return AChar - 'A' + 10;
  return -1;
}

// The text after "<key>=" up to AEnd (npos: to the end of the name).
std::string Between(const std::string& AName, size_t AStart, size_t AEnd) {
  return AEnd == std::string::npos ? AName.substr(AStart) : AName.substr(AStart, AEnd - AStart);
}

// One sound source: "mic" (the default source), "system" (what the default
// output plays) or a source number.
bool ParseSoundSource(const std::string& AText, TPulseSource& ASource, std::string& AError) {
  if (AText == "mic") {
    ASource = TPulseSource(PulseDefaultDevice);
    return true;
  }
  if (AText == "system") {
    ASource = TPulseSource::Monitor();
    return true;
  }
  uint32_t index = 0;
  if (!ParseSourceInteger(AText, index, AError)) {
    // Replaces the integer parser's message, since the words are valid here too.
    AError = "'" + AText + "' is neither a source number nor mic or system";
    return false;
  }
  ASource = TPulseSource(index);
  return true;
}

}  // namespace

// On failure ASources is empty or holds just the first source, so only a true result makes it
// usable.
bool ParseSoundSources(const std::string& AText, std::vector<TPulseSource>& ASources, std::string& AError) {
  ASources.clear();
  // A "+" in front belongs to the first number ("+4").
  const size_t plus = AText.find('+', 1);
  const std::string first = AText.substr(0, plus);
  TPulseSource source;
  if (!ParseSoundSource(first, source, AError)) return false;
  ASources.push_back(source);
  if (plus == std::string::npos) return true;
  const std::string second = AText.substr(plus + 1);
  // The search skips the first character, which may be a sign: "3++4" leaves "+4" and passes,
  // "1+2+3" leaves "2+3" and fails.
  if (second.find('+', 1) != std::string::npos) {
    AError = "at most two sound sources can be mixed";
    return false;
  }
  if (!ParseSoundSource(second, source, AError)) return false;
  // Compares the converted sources, not their texts, so "4+$4" counts as a repeat.
  if (source == ASources.front()) {
    AError = "'" + second + "' is named twice";
    return false;
  }
  ASources.push_back(source);
  return true;
}

bool ParseSourceInteger(const std::string& AText, uint32_t& AValue, std::string& AError) {
  size_t pos = 0;
  bool negative = false;
  if (pos < AText.size() && (AText[pos] == '+' || AText[pos] == '-')) negative = AText[pos++] == '-';
  int base = 10;
  if (pos < AText.size() && AText[pos] == '$') {
    base = 16;
    ++pos;
  } else if (pos + 1 < AText.size() && AText[pos] == '0' && (AText[pos + 1] == 'x' || AText[pos + 1] == 'X')) {
    base = 16;
    pos += 2;
  }
  // A negative decimal may be one larger, as -2147483648 fits 32 signed bits and 2147483648 does
  // not.
  const uint64_t limit = base == 16 ? 0xFFFFFFFFull : (negative ? 0x80000000ull : 0x7FFFFFFFull);
  uint64_t magnitude = 0;
  // A bare sign or prefix such as "-", "$" or "0x" has no digits left and fails, as does an empty
  // text.
  bool valid = pos < AText.size();
  for (; valid && pos < AText.size(); ++pos) {
    const int digit = HexDigit(AText[pos]);
    valid = digit >= 0 && digit < base;
    if (valid) magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    // Checking after each digit stops the loop before the 64-bit product could overflow, however
    // long the text is.
    valid = valid && magnitude <= limit;
  }
  if (!valid) {
    AError = "'" + AText + "' is not a valid integer value";
    return false;
  }
  const uint32_t bits = static_cast<uint32_t>(magnitude);
  // Unsigned subtraction wraps: "-1" becomes 0 - 1 = 0xFFFFFFFF.
  AValue = negative ? 0u - bits : bits;
  return true;
}

int parse_source_name(Tgdi_capture* ctx, const char* AName) {
  const std::string name = AName ? AName : "";
  std::optional<std::string> video, audio;
  const std::string videoKey = "video=", audioKey = "audio=";
  if (name.starts_with(videoKey)) {
    // In "video=5:audio=mic" the separator is at 7, so the sound starts at 14 and the window text
    // is the one character from 6 to 7.
    const size_t at = name.find(":audio=");
    if (at != std::string::npos) {
      audio = name.substr(at + 7);
      // An empty part stands for its default, while a missing one stays unset and leaves its
      // context fields untouched.
      if (audio->empty()) audio = "-1";
    }
    video = Between(name, videoKey.size(), at);
    if (video->empty()) video = "0";
  } else if (name.starts_with(audioKey)) {
    const size_t at = name.find(":video=");
    if (at != std::string::npos) {
      video = name.substr(at + 7);
      if (video->empty()) video = "0";
    }
    audio = Between(name, audioKey.size(), at);
    if (audio->empty()) audio = "-1";
  }

  int result = video || audio ? 0 : AVERROR(EINVAL);
  std::string conversionError;
  if (result == 0 && video) {
    uint32_t handle = 0;
    if (ParseSourceInteger(*video, handle, conversionError)) {
      ctx->window_handle = handle;
      ctx->screen = 1;
    } else {
      result = AVERROR(EINVAL);
    }
  }
  // A window accepted above is already stored in ctx, and a failure here does not take it back.
  if (result == 0 && audio) {
    if (ParseSoundSources(*audio, ctx->wave_sources, conversionError)) {
      // Success leaves at least one source in the list, which front() needs.
      ctx->device = ctx->wave_sources.front().Index;
      ctx->wave = 1;
    } else {
      result = AVERROR(EINVAL);
    }
  }
  if (!conversionError.empty())
    capture_log(ctx, AV_LOG_ERROR, "Failed to parse \"%s\": %s\n", name.c_str(), conversionError.c_str());
  if (result == AVERROR(EINVAL))
    capture_log(ctx, AV_LOG_ERROR, "Invalid parameters, it should be \"video=hwnd:audio=device_id\"\n");
  return result;
}
