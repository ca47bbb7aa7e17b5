// Small helpers for the portal's D-Bus calls (libdbus): errors held for
// the length of a call, and the vardicts ("a{sv}") of options and results.
// Included only by the portal's own files.
#pragma once

#include <dbus/dbus.h>

#include <cstring>
#include <string>

struct TDBusError {
  DBusError Error;
  TDBusError() { dbus_error_init(&Error); }
  ~TDBusError() { dbus_error_free(&Error); }
  std::string Text() const { return Error.message ? Error.message : "unknown error"; }
};

inline void AppendEntry(DBusMessageIter* ADict, const char* AKey, int AType, const void* AValue) {
  const char signature[2] = {static_cast<char>(AType), 0};
  DBusMessageIter entry, variant;
  dbus_message_iter_open_container(ADict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
  dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &AKey);
  dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, signature, &variant);
  dbus_message_iter_append_basic(&variant, AType, AValue);
  dbus_message_iter_close_container(&entry, &variant);
  dbus_message_iter_close_container(ADict, &entry);
}

// Finds AKey in a vardict and enters its variant.
inline bool FindEntry(DBusMessageIter ADict, const char* AKey, DBusMessageIter& AValue) {
  while (dbus_message_iter_get_arg_type(&ADict) == DBUS_TYPE_DICT_ENTRY) {
    DBusMessageIter entry;
    const char* key = nullptr;
    dbus_message_iter_recurse(&ADict, &entry);
    dbus_message_iter_get_basic(&entry, &key);
    if (std::strcmp(key, AKey) == 0) {
      dbus_message_iter_next(&entry);
      dbus_message_iter_recurse(&entry, &AValue);
      return true;
    }
    dbus_message_iter_next(&ADict);
  }
  return false;
}
