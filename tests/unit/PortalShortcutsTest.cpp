// Global shortcuts through the desktop portal, against a small stand-in for
// the portal's GlobalShortcuts interface on a session bus of the test's own
// (the Wayland tests meet KDE's real backend; here what it cannot be made to
// do): the shortcuts as the portal receives them, their presses for this
// session and no other, a refusal, a desktop without the interface, and the
// session's end.
#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/portal/PortalShortcuts.h"

namespace {

constexpr const char* PortalName = "org.freedesktop.portal.Desktop";
constexpr const char* PortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* Interface = "org.freedesktop.portal.GlobalShortcuts";

// A session bus of the test's own (dbus-daemon --session), set as the
// process's session bus while it lives. One for all the tests of the
// process: libdbus reads the bus's address once.
class TPrivateBus {
public:
  // A step that fails leaves FAddress empty, and that is all Ready looks at. The environment is
  // changed last, once there is an address to put there.
  TPrivateBus() {
    // A session bus that starts nothing on demand: the usual configuration
    // would start the system's own portal for the stand-in's name.
    char folder[] = "/tmp/tamblor-bus-XXXXXX";
    // mkdtemp writes the final name over the X's, so the template must be an array of its own and
    // not a pointer to a literal.
    if (!mkdtemp(folder)) return;
    FFolder = folder;
    FConfig = FFolder + "/bus.conf";
    std::ofstream(FConfig) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                              "<busconfig><type>session</type><listen>unix:dir="
                           << FFolder
                           << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow "
                              "send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow "
                              "own=\"*\"/></policy></busconfig>\n";
    int out[2];
    if (pipe(out) != 0) return;
    FPid = fork();
    if (FPid == 0) {
      // The daemon prints to descriptor 1, as --print-address=1 tells it, so the pipe's write end
      // has to become standard output before the exec.
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      // With --nofork the daemon stays the direct child, so FPid is the process that the
      // destructor signals and waits for.
      execlp("dbus-daemon", "dbus-daemon", ("--config-file=" + FConfig).c_str(), "--nofork", "--nopidfile",
             "--print-address=1", static_cast<char*>(nullptr));
      // Reached only when the exec failed. _exit skips the exit handlers and stream buffers copied
      // from the test process, which must not run or be written twice.
      _exit(127);
    }
    // The parent's copy of the write end must go: while it is open, fgets would wait forever for a
    // daemon that ended without printing.
    close(out[1]);
    FILE* stream = fdopen(out[0], "r");
    char line[512] = {};
    // fgets blocks until the daemon has printed its line, so no sleep is needed. If the daemon
    // could not start, the pipe ends, fgets gives null and the address stays empty.
    if (stream && fgets(line, sizeof line, stream)) FAddress = std::string(line, std::strcspn(line, "\n"));
    if (stream) fclose(stream);
    const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    FHadOld = old != nullptr;
    if (old) FOld = old;
    if (!FAddress.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", FAddress.c_str(), 1);
  }
  // The daemon is waited for before its folder is deleted, so it is no longer using the socket
  // there and leaves no zombie behind.
  ~TPrivateBus() {
    if (FHadOld)
      setenv("DBUS_SESSION_BUS_ADDRESS", FOld.c_str(), 1);
    else
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    if (FPid > 0) {
      kill(FPid, SIGTERM);
      waitpid(FPid, nullptr, 0);
    }
    if (!FFolder.empty()) std::filesystem::remove_all(FFolder);
  }
  TPrivateBus(const TPrivateBus&) = delete;
  TPrivateBus& operator=(const TPrivateBus&) = delete;
  bool Ready() const { return !FAddress.empty(); }

private:
  // Stays -1 until the fork. The destructor signals only a value above 0, since kill with -1 or 0
  // would reach many processes instead of one.
  pid_t FPid = -1;
  std::string FFolder, FConfig;
  std::string FAddress;
  std::string FOld;
  // Tells a variable that was not set from one that was set but empty, so the destructor knows
  // whether to restore or to unset it.
  bool FHadOld = false;
};

// What the stand-in was asked to bind.
struct TBound {
  std::string Id, Description, Trigger;
};

// The portal's side: owns org.freedesktop.portal.Desktop and answers
// CreateSession and BindShortcuts as the interface describes, with a
// Response on the request's path; without AWithShortcuts it knows no
// GlobalShortcuts, as the portal of a desktop whose backend lacks it.
class TFakePortal {
public:
  // The thread starts only after the name is owned, so a joinable FThread stands for a connected
  // portal that can be called. Without a bus or the name it is never started, and Ready says so.
  TFakePortal(bool AWithShortcuts, uint32_t ABindResponse)
      : FWithShortcuts(AWithShortcuts), FBindResponse(ABindResponse) {
    // The connection is used by two threads at once: Serve reads and answers on it while the test
    // thread sends signals.
    dbus_threads_init_default();
    DBusError error;
    dbus_error_init(&error);
    FBus = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
    // The stand-in of the test before may still hold the name for a moment.
    for (int tries = 0; FBus && tries < 100 && !FThread.joinable(); ++tries) {
      // Without DO_NOT_QUEUE the bus would put this connection in line behind the present owner.
      // This way the request fails at once and is repeated every 10 ms, 100 times at most, so
      // about a second in all.
      if (dbus_bus_request_name(FBus, PortalName, DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) ==
          DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
        FThread = std::thread([this] { Serve(); });
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // Also resets the error, which the next try needs before it can be passed again.
      dbus_error_free(&error);
    }
  }
  // Serve uses FBus, so the thread is joined before the connection is closed. It sees FStop within
  // about 20 ms, the longest it waits for input. libdbus wants a private connection closed before
  // its last reference is dropped.
  ~TFakePortal() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
    if (FBus) {
      dbus_connection_close(FBus);
      dbus_connection_unref(FBus);
    }
  }
  bool Ready() const { return FThread.joinable(); }

  // Returns a copy, so the caller can go through it without the lock while the thread goes on
  // serving.
  std::vector<TBound> Bound() {
    std::lock_guard<std::mutex> guard(FLock);
    return FBound;
  }
  std::string Session() {
    std::lock_guard<std::mutex> guard(FLock);
    return FSession;
  }
  bool SessionClosed() {
    std::lock_guard<std::mutex> guard(FLock);
    return FSessionClosed;
  }

  // Activated (o, s, t, a{sv}) for ASession.
  void Activate(const std::string& ASession, const char* AId) {
    DBusMessage* signal = dbus_message_new_signal(PortalPath, Interface, "Activated");
    DBusMessageIter args, dict;
    dbus_message_iter_init_append(signal, &args);
    const char* session = ASession.c_str();
    const dbus_uint64_t stamp = 1234;
    dbus_message_iter_append_basic(&args, DBUS_TYPE_OBJECT_PATH, &session);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &AId);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_UINT64, &stamp);
    // The options are empty, but the array is still opened and closed: the signal's signature must
    // be osta{sv} even without entries.
    dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &dict);
    dbus_message_iter_close_container(&args, &dict);
    Send(signal);
  }
  // The desktop ends the session.
  void CloseSession() { Send(dbus_message_new_signal(Session().c_str(), "org.freedesktop.portal.Session", "Closed")); }

private:
  // Takes over the caller's reference and drops it after queuing. The flush writes the message out
  // before returning, so signals sent one after another by a thread leave in that order.
  void Send(DBusMessage* AMessage) {
    dbus_connection_send(FBus, AMessage, nullptr);
    dbus_connection_flush(FBus);
    dbus_message_unref(AMessage);
  }

  // Response (u code, a{sv} results) on the request's path, after the reply.
  void Respond(const std::string& APath, uint32_t ACode, const char* ASession) {
    DBusMessage* signal = dbus_message_new_signal(APath.c_str(), "org.freedesktop.portal.Request", "Response");
    DBusMessageIter args, dict, entry, variant;
    dbus_message_iter_init_append(signal, &args);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_UINT32, &ACode);
    dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &dict);
    // CreateSession's answer carries the session's path; for BindShortcuts ASession is null and
    // the results stay an empty array.
    if (ASession) {
      const char* key = "session_handle";
      dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
      dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
      dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "s", &variant);
      dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &ASession);
      dbus_message_iter_close_container(&entry, &variant);
      dbus_message_iter_close_container(&dict, &entry);
    }
    dbus_message_iter_close_container(&args, &dict);
    Send(signal);
  }

  // The value of the string entry AKey of the vardict at AIter.
  static std::string Option(DBusMessageIter AIter, const char* AKey) {
    DBusMessageIter dict, entry, variant;
    // The iterator came by value, so the caller's position does not move and several keys can be
    // looked up from the same place. An argument that is not an array counts as having no entries.
    if (dbus_message_iter_get_arg_type(&AIter) != DBUS_TYPE_ARRAY) return {};
    dbus_message_iter_recurse(&AIter, &dict);
    while (dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY) {
      const char* key = nullptr;
      dbus_message_iter_recurse(&dict, &entry);
      dbus_message_iter_get_basic(&entry, &key);
      dbus_message_iter_next(&entry);
      dbus_message_iter_recurse(&entry, &variant);
      // An entry with the right key but another type is passed over, which gives the same empty
      // string as a missing one.
      if (std::strcmp(key, AKey) == 0 && dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_STRING) {
        const char* value = nullptr;
        dbus_message_iter_get_basic(&variant, &value);
        return value;
      }
      dbus_message_iter_next(&dict);
    }
    return {};
  }

  // Runs on the serving thread, for method calls only. Each path through it sends a reply, so a
  // caller is not left waiting for its timeout.
  void Handle(DBusMessage* ACall) {
    std::string sender = dbus_message_get_sender(ACall);
    // Request and session paths contain the caller's unique name without the colon and with dots
    // as underscores: ":1.42" becomes "1_42". A caller can therefore work out the path and listen
    // there before it calls.
    sender = sender.substr(1);
    for (char& c : sender)
      if (c == '.') c = '_';
    DBusMessageIter args;
    dbus_message_iter_init(ACall, &args);
    if (dbus_message_is_method_call(ACall, "org.freedesktop.portal.Session", "Close")) {
      std::lock_guard<std::mutex> guard(FLock);
      // The call's object path names the session to close, so closing any path but the one handed
      // out does not count.
      FSessionClosed = FSession == dbus_message_get_path(ACall);
      Send(dbus_message_new_method_return(ACall));
      return;
    }
    const bool create = dbus_message_is_method_call(ACall, Interface, "CreateSession");
    const bool bind = dbus_message_is_method_call(ACall, Interface, "BindShortcuts");
    if (!FWithShortcuts || (!create && !bind)) {
      Send(dbus_message_new_error(ACall, DBUS_ERROR_UNKNOWN_METHOD, "No such interface"));
      return;
    }
    std::string session;
    if (bind) {
      const char* path = nullptr;
      dbus_message_iter_get_basic(&args, &path);
      session = path;
      dbus_message_iter_next(&args);
      DBusMessageIter list, shortcut;
      dbus_message_iter_recurse(&args, &list);
      // Held until the whole list is read, so Bound cannot return half of it.
      std::lock_guard<std::mutex> guard(FLock);
      while (dbus_message_iter_get_arg_type(&list) == DBUS_TYPE_STRUCT) {
        const char* id = nullptr;
        dbus_message_iter_recurse(&list, &shortcut);
        dbus_message_iter_get_basic(&shortcut, &id);
        // Steps from the id to the shortcut's options; both Option calls below start from this
        // same position.
        dbus_message_iter_next(&shortcut);
        FBound.push_back({id, Option(shortcut, "description"), Option(shortcut, "preferred_trigger")});
        dbus_message_iter_next(&list);
      }
      dbus_message_iter_next(&args);  // parent_window
      // Now args stands at the options, where it already stands for CreateSession, whose only
      // argument they are. The token lookup below relies on that for both calls.
      dbus_message_iter_next(&args);
    }
    const std::string request = std::string(PortalPath) + "/request/" + sender + "/" + Option(args, "handle_token");
    DBusMessage* reply = dbus_message_new_method_return(ACall);
    const char* requestPath = request.c_str();
    dbus_message_append_args(reply, DBUS_TYPE_OBJECT_PATH, &requestPath, DBUS_TYPE_INVALID);
    Send(reply);
    if (create) {
      session = std::string(PortalPath) + "/session/" + sender + "/" + Option(args, "session_handle_token");
      {
        std::lock_guard<std::mutex> guard(FLock);
        // Stored before the Response goes out, so a test whose Bind has succeeded finds the path
        // in Session.
        FSession = session;
      }
      Respond(request, 0, session.c_str());
    } else {
      Respond(request, FBindResponse, nullptr);
    }
  }

  void Serve() {
    while (!FStop && dbus_connection_read_write(FBus, 20))
      while (DBusMessage* message = dbus_connection_pop_message(FBus)) {
        // The bus sends messages of its own too, such as the NameAcquired signal; they are dropped
        // without an answer.
        if (dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_METHOD_CALL) Handle(message);
        dbus_message_unref(message);
      }
  }

  const bool FWithShortcuts;
  const uint32_t FBindResponse;
  DBusConnection* FBus = nullptr;
  std::thread FThread;
  std::atomic<bool> FStop{false};
  // Guards FBound, FSession and FSessionClosed. It is not recursive, so code holding it must not
  // call Bound, Session or SessionClosed; Send does not take it.
  std::mutex FLock;
  std::vector<TBound> FBound;
  std::string FSession;
  bool FSessionClosed = false;
};

TPrivateBus& Bus() {
  static TPrivateBus bus;
  return bus;
}

const std::vector<TPortalShortcut> RecorderKeys = {
    {"record", "Record the whole screen", "CTRL+F12"},
    {"stop", "Stop recording", "CTRL+F11"},
    {"pause", "Pause recording", "CTRL+F10"},
};

// Waits up to a second for presses.
std::vector<std::string> PressesWithin(TPortalShortcuts& AShortcuts, size_t ACount) {
  std::vector<std::string> all;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  // Ends early once enough presses are in, and otherwise returns what came. A batch is taken
  // whole, so the result may hold more than ACount.
  while (all.size() < ACount && std::chrono::steady_clock::now() < end) {
    for (std::string& id : AShortcuts.TakeActivated()) all.push_back(std::move(id));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return all;
}

}  // namespace

TEST(PortalShortcuts, BoundKeysArriveAsTheirIdsForThisSessionOnly) {
  ASSERT_TRUE(Bus().Ready()) << "dbus-daemon did not start";
  TFakePortal portal(true, 0);
  ASSERT_TRUE(portal.Ready());
  {
    // The inner block destroys the shortcuts while the portal still serves, so that the session's
    // Close call can be received.
    TPortalShortcuts shortcuts;
    const TPlatformResult bound = shortcuts.Bind(RecorderKeys, 5000);
    ASSERT_TRUE(bound) << bound.Text;
    const std::vector<TBound> asked = portal.Bound();
    ASSERT_EQ(asked.size(), RecorderKeys.size());
    for (size_t i = 0; i < asked.size(); ++i) {
      EXPECT_EQ(asked[i].Id, RecorderKeys[i].Id);
      EXPECT_EQ(asked[i].Description, RecorderKeys[i].Description);
      EXPECT_EQ(asked[i].Trigger, RecorderKeys[i].Trigger);
    }
    EXPECT_TRUE(shortcuts.TakeActivated().empty());

    // Presses in order; one of another program's session is not ours.
    portal.Activate(portal.Session(), "record");
    // Sent second on purpose: if it were let through, the first three presses would be record,
    // stop, pause and the comparison below would fail.
    portal.Activate(portal.Session() + "x", "stop");
    portal.Activate(portal.Session(), "pause");
    portal.Activate(portal.Session(), "stop");
    EXPECT_EQ(PressesWithin(shortcuts, 3), (std::vector<std::string>{"record", "pause", "stop"}));
    EXPECT_FALSE(shortcuts.Closed());
  }
  // Gone with the object: the desktop drops the keys.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  // The Close is handled on the portal's thread, so it may be recorded a little after the
  // destructor has returned.
  while (!portal.SessionClosed() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(portal.SessionClosed());
}

TEST(PortalShortcuts, SessionEndedByTheDesktopDeliversNothingMore) {
  ASSERT_TRUE(Bus().Ready());
  TFakePortal portal(true, 0);
  ASSERT_TRUE(portal.Ready());
  TPortalShortcuts shortcuts;
  ASSERT_TRUE(shortcuts.Bind(RecorderKeys, 5000));
  portal.CloseSession();
  // Both signals go out on one connection, and the bus keeps their order, so the press arrives
  // after the end. Session still returns the old path, so the press does name the right session.
  portal.Activate(portal.Session(), "record");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::vector<std::string> presses;
  while (!shortcuts.Closed() && std::chrono::steady_clock::now() < end) {
    presses = shortcuts.TakeActivated();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(shortcuts.Closed());
  EXPECT_TRUE(presses.empty());
  EXPECT_TRUE(shortcuts.TakeActivated().empty());
}

TEST(PortalShortcuts, RefusedOrMissingShortcutsSayWhy) {
  const struct {
    const char* Name;
    bool Portal, WithShortcuts;
    uint32_t Response;
    TPlatformStatus Outcome;
    const char* Text;
  } cases[] = {
      {"no portal on the bus", false, false, 0, psNotFound, "offers no global shortcuts"},
      {"a portal without the interface", true, false, 0, psNotFound, "offers no global shortcuts"},
      {"the user refused", true, true, 1, psAborted, "refused"},
      {"the desktop refused", true, true, 2, psAborted, "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_TRUE(Bus().Ready());
    // Made anew for each case and declared before the shortcuts, so it outlives them. Its end
    // frees the bus name for the next case.
    std::unique_ptr<TFakePortal> portal;
    if (c.Portal) {
      portal = std::make_unique<TFakePortal>(c.WithShortcuts, c.Response);
      ASSERT_TRUE(portal->Ready());
    }
    TPortalShortcuts shortcuts;
    const TPlatformResult result = shortcuts.Bind(RecorderKeys, 5000);
    EXPECT_EQ(result.Outcome, c.Outcome) << result.Text;
    EXPECT_NE(result.Text.find(c.Text), std::string::npos) << result.Text;
  }
}
