#include "transcode/options/ArgumentSplitter.h"

namespace {

bool IsBlank(char AChar) { return AChar == ' ' || AChar == '\t'; }

// One pass. With AOut null it only counts; otherwise it writes each argument
// and its zero byte to AOut and its start to AStarts.
void Scan(const std::string& AText, size_t& AArgCount, size_t& AByteCount, char* AOut,
          std::vector<const char*>* AStarts) {
  const size_t n = AText.size();
  size_t i = 0;
  AArgCount = 0;
  AByteCount = 0;
  auto put = [&](char AChar) {
    if (AOut) AOut[AByteCount] = AChar;
    ++AByteCount;
  };
  for (;;) {
    while (i < n && IsBlank(AText[i])) ++i;
    if (i >= n) break;
    if (AStarts) AStarts->push_back(AOut + AByteCount);
    ++AArgCount;
    bool quoted = false;
    while (i < n) {
      const char ch = AText[i];
      if (ch == '\\') {
        size_t slashes = 0;
        while (i < n && AText[i] == '\\') {
          ++slashes;
          ++i;
        }
        if (i < n && AText[i] == '"') {
          for (size_t k = 0; k < slashes / 2; ++k) put('\\');
          if (slashes % 2 == 1) {
            put('"');
            ++i;
          }
          // An even run leaves the quote to be read as a quoting mark.
        } else {
          for (size_t k = 0; k < slashes; ++k) put('\\');
        }
        continue;
      }
      if (ch == '"') {
        if (!quoted) {
          quoted = true;
          ++i;
        } else if (i + 2 == n && AText[i + 1] == '"') {
          // A doubled quote that ends the whole string stands for one quote.
          put('"');
          quoted = false;
          i += 2;
        } else {
          quoted = false;
          ++i;
        }
        continue;
      }
      if (!quoted && IsBlank(ch)) break;
      put(ch);
      ++i;
    }
    put('\0');
  }
}

}  // namespace

TArgumentList SplitArguments(const std::string& AText) {
  TArgumentList result;
  size_t count = 0, bytes = 0;
  Scan(AText, count, bytes, nullptr, nullptr);
  result.buffer = std::make_unique<char[]>(bytes + 1);
  result.argv.reserve(count + 1);
  Scan(AText, count, bytes, result.buffer.get(), &result.argv);
  result.argv.push_back(nullptr);
  return result;
}
