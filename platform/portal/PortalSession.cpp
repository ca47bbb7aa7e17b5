/*
 * Runs the screen-cast handshake on the session bus. Open calls CreateSession, SelectSources and
 * Start in that order through Call, and OpenPipeWireRemote then trades the started session for a
 * file descriptor. Open fills FBus, FSender and FSession, which the later steps read, so it has to
 * come first. FClosed keeps the news that the desktop ended the session, whether it arrives during
 * a request or when ClosedByDesktop empties the bus queue.
 */
#include "platform/portal/PortalSession.h"

#include <dbus/dbus.h>

#include <cstring>

#include "platform/portal/PortalDBus.h"

namespace {

constexpr const char* ScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr TPortalWords Words{ScreenCast, "no screen-sharing portal", "the screen-sharing portal"};

// Cursor modes and source types as the interface numbers them.
constexpr uint32_t CursorHidden = 1;
// Each mode is a bit of its own, so it can be tested against the mask that CursorModes returns.
constexpr uint32_t CursorEmbedded = 2;
constexpr uint32_t SourceMonitor = 1;
// The permission lasts until the user withdraws it, so the token keeps
// working across runs of the program.
constexpr uint32_t PersistUntilRevoked = 2;

// Reads a struct of two int32, such as (1920, 1080). The iterator is a copy, so the caller's
// position stays put. The results are written only once both numbers are read: a malformed pair
// leaves the caller's defaults alone.
bool ReadIntPair(DBusMessageIter AValue, int& AFirst, int& ASecond) {
  if (dbus_message_iter_get_arg_type(&AValue) != DBUS_TYPE_STRUCT) return false;
  DBusMessageIter pair;
  dbus_message_iter_recurse(&AValue, &pair);
  if (dbus_message_iter_get_arg_type(&pair) != DBUS_TYPE_INT32) return false;
  dbus_int32_t first = 0, second = 0;
  dbus_message_iter_get_basic(&pair, &first);
  dbus_message_iter_next(&pair);
  if (dbus_message_iter_get_arg_type(&pair) != DBUS_TYPE_INT32) return false;
  dbus_message_iter_get_basic(&pair, &second);
  AFirst = first;
  ASecond = second;
  return true;
}

}  // namespace

// Also ends what a failed Open left behind, as its early returns do not clean up.
TPortalSession::~TPortalSession() { Close(); }

// Asks for the mask of cursor modes the desktop offers. A failed call or a reply of another type
// gives 0, which Call takes as "name no mode" and not as an error.
uint32_t TPortalSession::CursorModes() {
  DBusMessage* call = dbus_message_new_method_call(PortalName, PortalPath, "org.freedesktop.DBus.Properties", "Get");
  if (!call) return 0;
  const char* interface = ScreenCast;
  const char* property = "AvailableCursorModes";
  dbus_message_append_args(call, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property, DBUS_TYPE_INVALID);
  TDBusError error;
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(FBus, call, PortalCallTimeoutMs, &error.Error);
  dbus_message_unref(call);
  if (!reply) return 0;
  uint32_t modes = 0;
  DBusMessageIter args, variant;
  // Properties.Get wraps the value in a variant, which has to be entered before the number can be
  // read.
  if (dbus_message_iter_init(reply, &args) && dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_VARIANT) {
    dbus_message_iter_recurse(&args, &variant);
    if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_UINT32) dbus_message_iter_get_basic(&variant, &modes);
  }
  dbus_message_unref(reply);
  return modes;
}

// One request from building to answer. The caller gets a message to unref only on success; an
// answer with a code other than 0 is released here and turned into a failure.
TPlatformResult TPortalSession::Call(const char* AMethod, bool AWithSession, bool AWithParent,
                                     const TPortalRequest* ASelect, int ATimeoutMs, DBusMessage*& AResponse) {
  AResponse = nullptr;
  // The counter is not reset by Open, so tokens differ for the object's whole life: "tamblor1",
  // then "tamblor2". The request path follows from the token, so it is known before the call is
  // sent.
  const std::string token = "tamblor" + std::to_string(++FRequests);
  const std::string path = RequestPath(FSender, token);
  DBusMessage* call = dbus_message_new_method_call(PortalName, PortalPath, ScreenCast, AMethod);
  if (!call) return TPlatformResult::Failure(psFailed, "out of memory for a portal call");
  DBusMessageIter args, dict;
  dbus_message_iter_init_append(call, &args);
  // The arguments are positional: CreateSession takes only the options, SelectSources the session
  // and the options, Start the session, the parent window and the options.
  if (AWithSession) {
    const char* session = FSession.c_str();
    dbus_message_iter_append_basic(&args, DBUS_TYPE_OBJECT_PATH, &session);
  }
  if (AWithParent) {
    const char* parent = "";
    dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &parent);
  }
  dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &dict);
  const char* tokenText = token.c_str();
  AppendEntry(&dict, "handle_token", DBUS_TYPE_STRING, &tokenText);
  // True for CreateSession alone. The counter is not raised again, so the session's token carries
  // the request's number.
  if (!AWithSession) {
    const std::string sessionToken = "tamblor" + std::to_string(FRequests);
    const char* sessionText = sessionToken.c_str();
    AppendEntry(&dict, "session_handle_token", DBUS_TYPE_STRING, &sessionText);
  }
  if (ASelect) {
    // A blocking round trip of its own on the same bus, made while this call is still being built.
    const uint32_t modes = CursorModes();
    // Embedded only when asked for and offered; hidden is every desktop's
    // default, so it is named only where the desktop lists it.
    const uint32_t wanted = ASelect->Cursor ? CursorEmbedded : CursorHidden;
    // With modes 3 and the cursor wanted, 3 & 2 gives embedded. With modes 1 it falls back to
    // hidden. With modes 0, or 2 when hidden is wanted, the result is 0 and the option is left
    // out.
    const uint32_t mode = (modes & wanted) ? wanted : (modes & CursorHidden) ? CursorHidden : 0;
    // Kept for Open, which reports it once Start has succeeded.
    FCursorEmbedded = mode == CursorEmbedded;
    // libdbus reads a boolean as a 32-bit dbus_bool_t; the address of a C++ bool would not do.
    const dbus_bool_t multiple = FALSE;
    AppendEntry(&dict, "types", DBUS_TYPE_UINT32, &SourceMonitor);
    AppendEntry(&dict, "multiple", DBUS_TYPE_BOOLEAN, &multiple);
    if (mode != 0) AppendEntry(&dict, "cursor_mode", DBUS_TYPE_UINT32, &mode);
    AppendEntry(&dict, "persist_mode", DBUS_TYPE_UINT32, &PersistUntilRevoked);
    if (!ASelect->RestoreToken.empty()) {
      const char* restore = ASelect->RestoreToken.c_str();
      AppendEntry(&dict, "restore_token", DBUS_TYPE_STRING, &restore);
    }
  }
  dbus_message_iter_close_container(&args, &dict);

  dbus_uint32_t code = 0;
  // The callback notes a Closed signal that comes in during the wait, so that ClosedByDesktop can
  // still report it afterwards.
  const TPlatformResult sent = SendRequest(
      FBus, call, AMethod, Words, path, ATimeoutMs,
      [this](DBusMessage* AMessage) {
        if (dbus_message_is_signal(AMessage, "org.freedesktop.portal.Session", "Closed")) FClosed = true;
      },
      AResponse, code);
  if (!sent) return sent;
  if (code == 0) return TPlatformResult::Succeeded();
  dbus_message_unref(AResponse);
  AResponse = nullptr;
  // Code 1 is the user's own cancel; other codes get a text that names the method and the number.
  if (code == 1)
    return TPlatformResult::Failure(psAborted, "the choice of screen was cancelled", static_cast<int>(code));
  return TPlatformResult::Failure(
      psAborted,
      std::string("the desktop refused to share the screen (") + AMethod + " answered " + std::to_string(code) + ")",
      static_cast<int>(code));
}

// Can be called again on the same object: the old session is closed first. A failure part way
// keeps the bus and any session until the next Open or Close.
TPlatformResult TPortalSession::Open(const TPortalRequest& ARequest, TPortalStream& AStream) {
  AStream = TPortalStream{};
  Close();
  // Reset after Close, which still needs the old value. A leftover true would make ClosedByDesktop
  // report the new session as ended.
  FClosed = false;
  // Both signals are subscribed to before the first request, so no Response can slip by unheard.
  TPlatformResult result = OpenPortalBus(FBus, FSender,
                                         {"type='signal',interface='org.freedesktop.portal.Request',member='Response'",
                                          "type='signal',interface='org.freedesktop.portal.Session',member='Closed'"});
  if (!result) return result;

  DBusMessage* response = nullptr;
  result = Call("CreateSession", false, false, nullptr, PortalCallTimeoutMs, response);
  if (!result) return result;
  DBusMessageIter args, results, value;
  // A Response carries its code and then a dictionary of results. Call has checked the code, so it
  // is stepped over.
  dbus_message_iter_init(response, &args);
  dbus_message_iter_next(&args);
  const char* session = nullptr;
  if (dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_ARRAY) {
    dbus_message_iter_recurse(&args, &results);
    if (FindEntry(results, "session_handle", value) && dbus_message_iter_get_arg_type(&value) == DBUS_TYPE_STRING)
      dbus_message_iter_get_basic(&value, &session);
  }
  // Copied before the unref, because the text belongs to the message.
  if (session) FSession = session;
  dbus_message_unref(response);
  if (FSession.empty()) return TPlatformResult::Failure(psFailed, "the screen-sharing portal made no session");

  result = Call("SelectSources", true, false, &ARequest, PortalCallTimeoutMs, response);
  if (!result) return result;
  dbus_message_unref(response);

  // The chooser appears in this step, hence the long timeout.
  result = Call("Start", true, true, nullptr, StartTimeoutMs, response);
  if (!result) return result;
  bool found = false;
  dbus_message_iter_init(response, &args);
  dbus_message_iter_next(&args);
  if (dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_ARRAY) {
    dbus_message_iter_recurse(&args, &results);
    if (FindEntry(results, "streams", value) && dbus_message_iter_get_arg_type(&value) == DBUS_TYPE_ARRAY) {
      DBusMessageIter streams, stream, properties, property;
      dbus_message_iter_recurse(&value, &streams);
      // Only the first stream is read, as "multiple" was sent as FALSE. An empty list has no
      // struct here, so found stays false and Open fails.
      if (dbus_message_iter_get_arg_type(&streams) == DBUS_TYPE_STRUCT) {
        dbus_message_iter_recurse(&streams, &stream);
        if (dbus_message_iter_get_arg_type(&stream) == DBUS_TYPE_UINT32) {
          dbus_message_iter_get_basic(&stream, &AStream.Node);
          found = true;
          dbus_message_iter_next(&stream);
          if (dbus_message_iter_get_arg_type(&stream) == DBUS_TYPE_ARRAY) {
            dbus_message_iter_recurse(&stream, &properties);
            // A missing size is no failure: it stays 0 x 0, and users of the stream then count in
            // its own pixels.
            if (FindEntry(properties, "size", property)) ReadIntPair(property, AStream.Width, AStream.Height);
            if (FindEntry(properties, "position", property))
              AStream.HasPosition = ReadIntPair(property, AStream.X, AStream.Y);
          }
        }
      }
    }
    const char* token = nullptr;
    // The token stands beside the streams in the results, not among a stream's properties.
    if (FindEntry(results, "restore_token", value) && dbus_message_iter_get_arg_type(&value) == DBUS_TYPE_STRING) {
      dbus_message_iter_get_basic(&value, &token);
      if (token) AStream.RestoreToken = token;
    }
  }
  dbus_message_unref(response);
  if (!found) return TPlatformResult::Failure(psFailed, "the screen-sharing portal started no stream");
  AStream.CursorEmbedded = FCursorEmbedded;
  return TPlatformResult::Succeeded();
}

// A plain method call and not a request: the answer is in the reply itself, so no token or
// Response is involved. AFd is -1 on every failure.
TPlatformResult TPortalSession::OpenPipeWireRemote(int& AFd) {
  AFd = -1;
  if (!FBus || FSession.empty()) return TPlatformResult::Failure(psFailed, "no screen-sharing session");
  DBusMessage* call = dbus_message_new_method_call(PortalName, PortalPath, ScreenCast, "OpenPipeWireRemote");
  if (!call) return TPlatformResult::Failure(psFailed, "out of memory for a portal call");
  DBusMessageIter args, dict;
  dbus_message_iter_init_append(call, &args);
  const char* session = FSession.c_str();
  dbus_message_iter_append_basic(&args, DBUS_TYPE_OBJECT_PATH, &session);
  dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &dict);
  dbus_message_iter_close_container(&args, &dict);
  TDBusError error;
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(FBus, call, PortalCallTimeoutMs, &error.Error);
  dbus_message_unref(call);
  if (!reply) return CallFailure(Words, "OpenPipeWireRemote", error);
  int fd = -1;
  // libdbus hands out a duplicate of the descriptor, so it outlives the reply and has to be closed
  // separately.
  const bool read = dbus_message_get_args(reply, &error.Error, DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_INVALID);
  dbus_message_unref(reply);
  if (!read || fd < 0) return CallFailure(Words, "OpenPipeWireRemote", error);
  AFd = fd;
  return TPlatformResult::Succeeded();
}

// Once true, it stays true until the next Open. Without a bus the session counts as closed.
bool TPortalSession::ClosedByDesktop() {
  if (!FBus) return true;
  if (FClosed) return true;
  // A timeout of 0 keeps this from waiting, as it runs before each grab. False means the bus
  // connection itself is gone.
  if (!dbus_connection_read_write(FBus, 0)) return FClosed = true;
  // Empties the queue and discards other messages; no request is pending here, since Call waits
  // for its own answer.
  while (DBusMessage* message = dbus_connection_pop_message(FBus)) {
    if (dbus_message_is_signal(message, "org.freedesktop.portal.Session", "Closed") &&
        FSession == dbus_message_get_path(message))
      FClosed = true;
    dbus_message_unref(message);
  }
  return FClosed;
}

void TPortalSession::Close() { CloseSessionAndBus(FBus, FSession, FClosed); }
