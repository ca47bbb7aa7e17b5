// The recorder's settings file "setting.ini": INI text in UTF-8 with the
// output folder (section "set", key "path") and, on Wayland, the desktop
// portal's token for the screen the user chose (key "restore_token").
//
// Thread contract: main thread only (plain file access, no locking).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

// Where "setting.ini" lives: beside the program when that folder is
// writable (and not an installed program's, under /usr) or already holds
// the file, else in $XDG_CONFIG_HOME/tamblor/ (default ~/.config/tamblor/),
// created when missing.
std::filesystem::path SettingsFilePath(const std::filesystem::path& AProgramFolder);

class TSettingsFile {
public:
  explicit TSettingsFile(std::filesystem::path APath) : FPath(std::move(APath)) {}

  const std::filesystem::path& Path() const { return FPath; }
  bool Exists() const;

  // The folder stored in the file, or ADefault when the key is missing or
  // its value empty (the file is then left as it is). Read as INI files
  // are: section and key in any case, blanks around them and the value
  // trimmed, quotes around the value removed. A missing file is created
  // holding ADefault; a file that cannot be created is not reported.
  std::string ReadOutputFolder(const std::string& ADefault) const;
  // Stores AFolder ("path=AFolder", quoted only when blanks at its ends or
  // a leading quote would otherwise be lost), but only into a file that
  // exists: other sections, keys
  // and lines stay as they were. The file is replaced in one step, so a
  // failed write leaves the old one. False when nothing was stored.
  bool StoreOutputFolder(const std::string& AFolder) const;
  // The portal's token, empty when none is kept; stored as the folder is.
  std::string ReadRestoreToken() const;
  bool StoreRestoreToken(const std::string& AToken) const;

  // Any key of section "set", read and stored as the folder is; "" when the
  // file or the key is missing.
  std::string ReadValue(const std::string& AKey) const;
  bool StoreValue(const std::string& AKey, const std::string& AValue) const;

private:
  std::filesystem::path FPath;
};
