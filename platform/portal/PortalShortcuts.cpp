/*
 * Registers global shortcuts with the desktop portal and collects the ids of those pressed. Bind
 * opens the bus, creates a session and binds the shortcuts to it; after that the owner polls
 * TakeActivated, as no thread runs here. Messages seen while a request waits and those read by
 * TakeActivated both go through Note, which fills FActivated and marks the session closed.
 */
#include "platform/portal/PortalShortcuts.h"

#include <dbus/dbus.h>

#include "platform/portal/PortalDBus.h"

namespace {

constexpr const char* Shortcuts = "org.freedesktop.portal.GlobalShortcuts";
constexpr TPortalWords Words{Shortcuts, "no global shortcuts", "the global-shortcuts portal"};

// The shortcuts as the portal takes them: a(sa{sv}), each its id with its
// description and the keys wished for.
void AppendShortcuts(DBusMessageIter* AInto, const std::vector<TPortalShortcut>& AShortcuts) {
  // Containers nest, and each inner one has to be closed before its parent is used again. The
  // strings are copied into the message, so the pointers need to last only for the append.
  DBusMessageIter list, shortcut, properties;
  dbus_message_iter_open_container(AInto, DBUS_TYPE_ARRAY, "(sa{sv})", &list);
  for (const TPortalShortcut& s : AShortcuts) {
    // A struct takes no signature here; libdbus wants one for arrays and variants only.
    dbus_message_iter_open_container(&list, DBUS_TYPE_STRUCT, nullptr, &shortcut);
    const char* id = s.Id.c_str();
    dbus_message_iter_append_basic(&shortcut, DBUS_TYPE_STRING, &id);
    dbus_message_iter_open_container(&shortcut, DBUS_TYPE_ARRAY, "{sv}", &properties);
    const char* description = s.Description.c_str();
    const char* trigger = s.Trigger.c_str();
    AppendEntry(&properties, "description", DBUS_TYPE_STRING, &description);
    // Without a wished-for key the option is left out, and the choice of keys stays with the
    // desktop.
    if (!s.Trigger.empty()) AppendEntry(&properties, "preferred_trigger", DBUS_TYPE_STRING, &trigger);
    dbus_message_iter_close_container(&shortcut, &properties);
    dbus_message_iter_close_container(&list, &shortcut);
  }
  dbus_message_iter_close_container(AInto, &list);
}

}  // namespace

TPortalShortcuts::~TPortalShortcuts() { Close(); }

// Sorts one incoming message and leaves its release to the caller. Closed names the session by its
// object path, Activated by its first argument, so the two are matched differently.
void TPortalShortcuts::Note(DBusMessage* AMessage) {
  const char* path = dbus_message_get_path(AMessage);
  if (dbus_message_is_signal(AMessage, "org.freedesktop.portal.Session", "Closed") && path && FSession == path) {
    FClosed = true;
    return;
  }
  // Nothing counts once the session is over, even what came after it.
  if (FClosed || !dbus_message_is_signal(AMessage, Shortcuts, "Activated")) return;
  // Activated (o session_handle, s shortcut_id, t timestamp, a{sv} options),
  // for this session only: the portal may serve other sessions of ours.
  DBusMessageIter args;
  // Both pointers lead into the message and last only as long as it does; the id is copied when
  // stored.
  const char* session = nullptr;
  const char* id = nullptr;
  if (!dbus_message_iter_init(AMessage, &args) || dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_OBJECT_PATH)
    return;
  dbus_message_iter_get_basic(&args, &session);
  if (!session || FSession != session || !dbus_message_iter_next(&args) ||
      dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_STRING)
    return;
  dbus_message_iter_get_basic(&args, &id);
  // Repeats are kept: a shortcut activated twice between two polls is listed twice, in order of
  // arrival.
  if (id) FActivated.emplace_back(id);
}

// ABind picks between two argument lists. CreateSession takes only options, with the shortcuts
// among them; BindShortcuts takes the session, the shortcuts, the parent window and the options.
// AResponse is the caller's to unref only on success.
TPlatformResult TPortalShortcuts::Call(const char* AMethod, const std::vector<TPortalShortcut>& AShortcuts, bool ABind,
                                       int ATimeoutMs, DBusMessage*& AResponse) {
  AResponse = nullptr;
  // Counts up with each request, "tamblorkeys1" then "tamblorkeys2", so each has a request path of
  // its own.
  const std::string token = "tamblorkeys" + std::to_string(++FRequests);
  const std::string path = RequestPath(FSender, token);
  DBusMessage* call = dbus_message_new_method_call(PortalName, PortalPath, Shortcuts, AMethod);
  if (!call) return TPlatformResult::Failure(psFailed, "out of memory for a portal call");
  DBusMessageIter args, dict;
  dbus_message_iter_init_append(call, &args);
  if (ABind) {
    const char* session = FSession.c_str();
    dbus_message_iter_append_basic(&args, DBUS_TYPE_OBJECT_PATH, &session);
    AppendShortcuts(&args, AShortcuts);
    const char* parent = "";
    dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &parent);
  }
  dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &dict);
  const char* tokenText = token.c_str();
  AppendEntry(&dict, "handle_token", DBUS_TYPE_STRING, &tokenText);
  // The session can use the request's token, as the portal keeps sessions and requests under
  // separate paths.
  const std::string sessionToken = token;
  const char* sessionText = sessionToken.c_str();
  if (!ABind) {
    AppendEntry(&dict, "session_handle_token", DBUS_TYPE_STRING, &sessionText);
    // The shortcuts once more with the session: KDE Plasma's backend of
    // Debian 12 takes them from here and not from BindShortcuts; others
    // leave an option they do not know alone.
    DBusMessageIter entry, variant;
    // The value is an array and not a basic type, so the entry is built by hand: key, then a
    // variant with the array's full signature.
    const char* key = "shortcuts";
    dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
    dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "a(sa{sv})", &variant);
    AppendShortcuts(&variant, AShortcuts);
    dbus_message_iter_close_container(&entry, &variant);
    dbus_message_iter_close_container(&dict, &entry);
  }
  dbus_message_iter_close_container(&args, &dict);

  dbus_uint32_t code = 0;
  // Passing messages to Note during the wait keeps a Closed or an Activated that arrives before
  // the answer.
  const TPlatformResult sent = SendRequest(
      FBus, call, AMethod, Words, path, ATimeoutMs, [this](DBusMessage* AMessage) { Note(AMessage); }, AResponse, code);
  if (!sent) return sent;
  if (code == 0) return TPlatformResult::Succeeded();
  // A refusal is still a delivered Response, so it has to be released before the failure is
  // returned.
  dbus_message_unref(AResponse);
  AResponse = nullptr;
  return TPlatformResult::Failure(
      psAborted,
      std::string(code == 1 ? "the global shortcuts were refused" : "the desktop refused the global shortcuts") + " (" +
          AMethod + " answered " + std::to_string(code) + ")",
      static_cast<int>(code));
}

// Works once per open bus: a second call fails and leaves the first binding as it is. After a
// failure part way the bus stays open until Close or the destructor.
TPlatformResult TPortalShortcuts::Bind(const std::vector<TPortalShortcut>& AShortcuts, int ATimeoutMs) {
  if (FBus) return TPlatformResult::Failure(psFailed, "the global shortcuts are bound already");
  // Activated is subscribed to before anything is bound, so the first key press is not missed.
  TPlatformResult result =
      OpenPortalBus(FBus, FSender,
                    {"type='signal',interface='org.freedesktop.portal.Request',member='Response'",
                     "type='signal',interface='org.freedesktop.portal.Session',member='Closed'",
                     "type='signal',interface='org.freedesktop.portal.GlobalShortcuts',member='Activated'"});
  if (!result) return result;

  DBusMessage* response = nullptr;
  result = Call("CreateSession", AShortcuts, false, PortalCallTimeoutMs, response);
  if (!result) return result;
  DBusMessageIter args, results, value;
  // The response code comes first and was checked in Call; the results follow it.
  dbus_message_iter_init(response, &args);
  dbus_message_iter_next(&args);
  const char* session = nullptr;
  if (dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_ARRAY) {
    dbus_message_iter_recurse(&args, &results);
    // A string as the interface describes it; an object path as some
    // portals send it.
    if (FindEntry(results, "session_handle", value) &&
        (dbus_message_iter_get_arg_type(&value) == DBUS_TYPE_STRING ||
         dbus_message_iter_get_arg_type(&value) == DBUS_TYPE_OBJECT_PATH))
      dbus_message_iter_get_basic(&value, &session);
  }
  // Copied before the unref frees the text. Note compares signals with this handle, and the bind
  // below sends it.
  if (session) FSession = session;
  dbus_message_unref(response);
  if (FSession.empty()) return TPlatformResult::Failure(psFailed, "the global-shortcuts portal made no session");

  // Uses the caller's timeout, since the desktop may ask the user to confirm the keys; creating
  // the session has the short fixed one.
  result = Call("BindShortcuts", AShortcuts, true, ATimeoutMs, response);
  if (!result) return result;
  dbus_message_unref(response);
  return TPlatformResult::Succeeded();
}

// Returns the ids activated since the last call and does not wait for new ones. Ids gathered
// before the session closed are still handed out afterwards.
std::vector<std::string> TPortalShortcuts::TakeActivated() {
  if (FBus && !FClosed) {
    // False means that the bus connection is gone, so the next calls no longer read from it.
    if (!dbus_connection_read_write(FBus, 0)) {
      FClosed = true;
    } else {
      while (DBusMessage* message = dbus_connection_pop_message(FBus)) {
        Note(message);
        dbus_message_unref(message);
      }
    }
  }
  std::vector<std::string> activated;
  // The swap leaves FActivated empty, so no activation is returned twice.
  activated.swap(FActivated);
  return activated;
}

void TPortalShortcuts::Close() { CloseSessionAndBus(FBus, FSession, FClosed); }
