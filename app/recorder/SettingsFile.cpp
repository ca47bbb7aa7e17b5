#include "app/recorder/SettingsFile.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* FileName = "setting.ini";
constexpr const char* Section = "set";
constexpr const char* Key = "path";
// The desktop portal's token for the screen the user chose (Wayland).
constexpr const char* TokenKey = "restore_token";

std::string Trim(const std::string& AText) {
  const auto first = AText.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const auto last = AText.find_last_not_of(" \t");
  return AText.substr(first, last - first + 1);
}

bool SameName(const std::string& A, const std::string& B) {
  return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char AChar, char BChar) {
           return std::tolower(static_cast<unsigned char>(AChar)) == std::tolower(static_cast<unsigned char>(BChar));
         });
}

// A value as INI files are read: the blanks around it go, and so do quotes
// that enclose all of it (they keep blanks a folder begins or ends with).
std::string Unquote(const std::string& AValue) {
  std::string value = Trim(AValue);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  return value;
}

// A folder written so that Unquote gives it back: plain, as the file has
// always held it, unless blanks at its ends or a quote would be lost.
std::string Quoted(const std::string& AFolder) {
  const bool plain = AFolder.empty() || (AFolder.front() != ' ' && AFolder.front() != '\t' && AFolder.back() != ' ' &&
                                         AFolder.back() != '\t' && AFolder.front() != '"' && AFolder.front() != '\'');
  return plain ? AFolder : '"' + AFolder + '"';
}

std::vector<std::string> ReadLines(const fs::path& APath) {
  std::ifstream file(APath, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  // A UTF-8 byte order mark, as editors on other systems write it.
  if (!lines.empty() && lines.front().rfind("\xEF\xBB\xBF", 0) == 0) lines.front().erase(0, 3);
  return lines;
}

// The section a line opens ("[set]" gives "set"), if it opens one.
std::optional<std::string> SectionOf(const std::string& ALine) {
  const std::string text = Trim(ALine);
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return std::nullopt;
  return Trim(text.substr(1, text.size() - 2));
}

bool IsKeyLine(const std::string& ALine, const std::string& AKey, std::string* AValue) {
  const std::string text = Trim(ALine);
  if (text.empty() || text.front() == ';' || text.front() == '#') return false;
  const auto equals = text.find('=');
  if (equals == std::string::npos || !SameName(Trim(text.substr(0, equals)), AKey)) return false;
  if (AValue) *AValue = Unquote(text.substr(equals + 1));
  return true;
}

bool WriteWhole(const fs::path& APath, const std::vector<std::string>& ALines) {
  const fs::path temporary = APath.string() + ".new";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    if (!file) return false;
    for (const std::string& line : ALines) file << line << '\n';
    file.flush();
    if (!file) {
      file.close();
      std::error_code ignored;
      fs::remove(temporary, ignored);
      return false;
    }
  }
  std::error_code error;
  fs::rename(temporary, APath, error);
  if (error) fs::remove(temporary, error);
  return !error;
}

}  // namespace

fs::path SettingsFilePath(const fs::path& AProgramFolder) {
  const fs::path beside = AProgramFolder / FileName;
  // An installed program (under /usr) keeps its settings with the user's
  // even when run by root, who could write beside it.
  const bool installed = AProgramFolder.string().rfind("/usr/", 0) == 0;
  if (fs::exists(beside) || (!installed && access(AProgramFolder.c_str(), W_OK) == 0)) return beside;
  fs::path config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/')
    config = xdg;
  else if (const char* home = std::getenv("HOME"); home && *home)
    config = fs::path(home) / ".config";
  else
    return beside;
  std::error_code ignored;
  fs::create_directories(config / "tamblor", ignored);
  return config / "tamblor" / FileName;
}

bool TSettingsFile::Exists() const {
  std::error_code ignored;
  return fs::is_regular_file(FPath, ignored);
}

std::string TSettingsFile::ReadOutputFolder(const std::string& ADefault) const {
  if (!Exists()) {
    WriteWhole(FPath, {std::string("[") + Section + "]", std::string(Key) + "=" + Quoted(ADefault)});
    return ADefault;
  }
  // An empty value is no folder: it would put the recordings into "/".
  const std::string value = ReadValue(Key);
  return value.empty() ? ADefault : value;
}

bool TSettingsFile::StoreOutputFolder(const std::string& AFolder) const { return StoreValue(Key, AFolder); }

std::string TSettingsFile::ReadRestoreToken() const { return ReadValue(TokenKey); }

bool TSettingsFile::StoreRestoreToken(const std::string& AToken) const { return StoreValue(TokenKey, AToken); }

std::string TSettingsFile::ReadValue(const std::string& AKey) const {
  std::string section, value;
  for (const std::string& line : ReadLines(FPath)) {
    if (auto opened = SectionOf(line)) {
      section = *opened;
      continue;
    }
    if (SameName(section, Section) && IsKeyLine(line, AKey, &value)) return value;
  }
  return {};
}

bool TSettingsFile::StoreValue(const std::string& AKey, const std::string& AValue) const {
  if (!Exists()) return false;
  std::vector<std::string> lines = ReadLines(FPath);
  const std::string entry = AKey + "=" + Quoted(AValue);
  std::string section;
  std::optional<size_t> sectionEnd;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (auto opened = SectionOf(lines[i])) {
      section = *opened;
      if (SameName(section, Section)) sectionEnd = i + 1;
      continue;
    }
    if (!SameName(section, Section)) continue;
    if (IsKeyLine(lines[i], AKey, nullptr)) {
      lines[i] = entry;
      return WriteWhole(FPath, lines);
    }
    if (!Trim(lines[i]).empty()) sectionEnd = i + 1;
  }
  if (sectionEnd) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*sectionEnd), entry);
  } else {
    lines.push_back(std::string("[") + Section + "]");
    lines.push_back(entry);
  }
  return WriteWhole(FPath, lines);
}
