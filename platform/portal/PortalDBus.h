// Small helpers for the portal's D-Bus calls (libdbus): errors held for
// the length of a call, and the vardicts ("a{sv}") of options and results.
// Included only by the portal's own files.
#pragma once

#include <dbus/dbus.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>

#include "platform/PlatformResult.h"

constexpr const char* PortalName = "org.freedesktop.portal.Desktop";
constexpr const char* PortalPath = "/org/freedesktop/portal/desktop";
// How long a method call (not the user's answer to it) may take.
constexpr int PortalCallTimeoutMs = 10000;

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

// How a portal is named in failures.
struct TPortalWords {
  const char* Interface;  // the portal's interface
  const char* Missing;    // what the desktop lacks without it: "no screen-sharing portal"
  const char* Portal;     // the portal itself: "the screen-sharing portal"
};

// A method call that failed: psNotFound when the desktop has no such
// portal at all.
inline TPlatformResult CallFailure(const TPortalWords& AWords, const char* AMethod, const TDBusError& AError) {
  const bool noPortal = dbus_error_has_name(&AError.Error, DBUS_ERROR_SERVICE_UNKNOWN) ||
                        dbus_error_has_name(&AError.Error, DBUS_ERROR_UNKNOWN_METHOD) ||
                        dbus_error_has_name(&AError.Error, DBUS_ERROR_UNKNOWN_INTERFACE) ||
                        dbus_error_has_name(&AError.Error, DBUS_ERROR_UNKNOWN_OBJECT);
  if (noPortal)
    return TPlatformResult::Failure(psNotFound, std::string("this desktop offers ") + AWords.Missing + " (" +
                                                    AWords.Interface + "): " + AError.Text());
  return TPlatformResult::Failure(psFailed, std::string(AWords.Portal) + "'s " + AMethod + " failed: " + AError.Text());
}

// A connection of our own to the session bus (the program's toolkit may
// share the bus's default one, and this one is read only by its owner),
// following the signals of ARules. ASender is the connection's unique name
// as the portal spells it in request paths.
inline TPlatformResult OpenPortalBus(DBusConnection*& ABus, std::string& ASender,
                                     std::initializer_list<const char*> ARules) {
  dbus_threads_init_default();
  TDBusError error;
  ABus = dbus_bus_get_private(DBUS_BUS_SESSION, &error.Error);
  if (!ABus) return TPlatformResult::Failure(psNotFound, "no session bus to reach the desktop portal: " + error.Text());
  dbus_connection_set_exit_on_disconnect(ABus, FALSE);
  const char* unique = dbus_bus_get_unique_name(ABus);
  ASender.clear();
  for (const char* c = unique && *unique == ':' ? unique + 1 : ""; *c; ++c) ASender += *c == '.' ? '_' : *c;
  for (const char* rule : ARules) {
    dbus_bus_add_match(ABus, rule, &error.Error);
    if (dbus_error_is_set(&error.Error))
      return TPlatformResult::Failure(psFailed, "cannot follow the portal's answers: " + error.Text());
  }
  return TPlatformResult::Succeeded();
}

// The object path of the request that a call with the handle_token AToken
// starts: known before the call, so that its Response cannot pass unseen
// between the call and the wait.
inline std::string RequestPath(const std::string& ASender, const std::string& AToken) {
  return std::string(PortalPath) + "/request/" + ASender + "/" + AToken;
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

// Sends ACall (and lets go of it), then waits up to ATimeoutMs for the
// Response at APath, every other message going to AOther. Succeeds once
// answered: AResponse (the caller's to unref) and ACode, the response code.
inline TPlatformResult SendRequest(DBusConnection* ABus, DBusMessage* ACall, const char* AMethod,
                                   const TPortalWords& AWords, const std::string& APath, int ATimeoutMs,
                                   const std::function<void(DBusMessage*)>& AOther, DBusMessage*& AResponse,
                                   dbus_uint32_t& ACode) {
  AResponse = nullptr;
  ACode = 2;
  TDBusError error;
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(ABus, ACall, PortalCallTimeoutMs, &error.Error);
  dbus_message_unref(ACall);
  if (!reply) return CallFailure(AWords, AMethod, error);
  dbus_message_unref(reply);
  const TResponseWait waited = WaitForResponse(ABus, APath, ATimeoutMs, AOther, AResponse);
  if (waited == TResponseWait::BusGone)
    return TPlatformResult::Failure(psClosed, "the session bus went away while waiting for the portal");
  if (waited == TResponseWait::TimedOut)
    return TPlatformResult::Failure(psFailed, std::string(AWords.Portal) + " did not answer " + AMethod + " in time");
  ACode = ResponseCode(AResponse);
  return TPlatformResult::Succeeded();
}
