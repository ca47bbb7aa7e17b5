// Small helpers for the portal's D-Bus calls (libdbus): errors held for
// the length of a call, and the vardicts ("a{sv}") of options and results.
// Included only by the portal's own files.
#pragma once

#include <dbus/dbus.h>

#include <chrono>
#include <cstring>
#include <functional>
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

// Ends a portal session of ours (unless the desktop already closed it) and
// drops the bus connection it was made on; ABus and ASession are cleared.
inline void CloseSessionAndBus(DBusConnection*& ABus, std::string& ASession, bool AClosedByDesktop) {
  if (!ABus) return;
  if (!ASession.empty() && !AClosedByDesktop && dbus_connection_get_is_connected(ABus)) {
    DBusMessage* call = dbus_message_new_method_call("org.freedesktop.portal.Desktop", ASession.c_str(),
                                                     "org.freedesktop.portal.Session", "Close");
    if (call) {
      // Sent without waiting for the answer: the session ends whatever it says.
      dbus_connection_send(ABus, call, nullptr);
      dbus_connection_flush(ABus);
      dbus_message_unref(call);
    }
  }
  dbus_connection_close(ABus);
  dbus_connection_unref(ABus);
  ABus = nullptr;
  ASession.clear();
}

enum class TResponseWait { Answered, TimedOut, BusGone };

// Waits up to ATimeoutMs for the portal's Response to the request at
// APath; every other message read meanwhile goes to AOther (and is freed
// after). AResponse, when answered, is the caller's to unref.
inline TResponseWait WaitForResponse(DBusConnection* ABus, const std::string& APath, int ATimeoutMs,
                                     const std::function<void(DBusMessage*)>& AOther, DBusMessage*& AResponse) {
  AResponse = nullptr;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!dbus_connection_read_write(ABus, 100)) return TResponseWait::BusGone;
    while (DBusMessage* message = dbus_connection_pop_message(ABus)) {
      const char* at = dbus_message_get_path(message);
      if (dbus_message_is_signal(message, "org.freedesktop.portal.Request", "Response") && at && APath == at) {
        AResponse = message;
        return TResponseWait::Answered;
      }
      AOther(message);
      dbus_message_unref(message);
    }
  }
  return TResponseWait::TimedOut;
}

// The response code of a Response: 0 granted, 1 cancelled by the user, 2
// (also when unreadable) refused otherwise.
inline dbus_uint32_t ResponseCode(DBusMessage* AResponse) {
  DBusMessageIter results;
  dbus_uint32_t code = 2;
  if (dbus_message_iter_init(AResponse, &results) && dbus_message_iter_get_arg_type(&results) == DBUS_TYPE_UINT32)
    dbus_message_iter_get_basic(&results, &code);
  return code;
}
