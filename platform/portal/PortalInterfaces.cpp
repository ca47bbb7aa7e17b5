/*
 * Finds out whether the desktop portal offers an interface by asking for its version property over
 * a private session-bus connection. The value is not looked at: a normal reply in time means yes;
 * no bus, an error or a timeout means no.
 */
#include "platform/portal/PortalInterfaces.h"

#include <dbus/dbus.h>

#include <memory>

namespace {

// A private connection has to be closed before its last reference is dropped.
struct TConnectionCloser {
  void operator()(DBusConnection* AConnection) const {
    dbus_connection_close(AConnection);
    dbus_connection_unref(AConnection);
  }
};
struct TMessageUnref {
  void operator()(DBusMessage* AMessage) const { dbus_message_unref(AMessage); }
};

}  // namespace

bool PortalOffers(const std::string& AInterface, int ATimeoutMs) {
  dbus_threads_init_default();
  DBusError error;
  dbus_error_init(&error);
  // A connection of our own, as the screen-cast session's: the toolkit may
  // share the bus's default one.
  std::unique_ptr<DBusConnection, TConnectionCloser> bus(dbus_bus_get_private(DBUS_BUS_SESSION, &error));
  // Also resets the error, so the call below can use it again.
  dbus_error_free(&error);
  if (!bus) return false;
  // Otherwise libdbus would end the process when the bus disconnects.
  dbus_connection_set_exit_on_disconnect(bus.get(), FALSE);
  std::unique_ptr<DBusMessage, TMessageUnref> call(dbus_message_new_method_call(
      "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.DBus.Properties", "Get"));
  const char* interface = AInterface.c_str();
  const char* property = "version";
  if (!call || !dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property,
                                         DBUS_TYPE_INVALID))
    return false;
  std::unique_ptr<DBusMessage, TMessageUnref> reply(
      dbus_connection_send_with_reply_and_block(bus.get(), call.get(), ATimeoutMs, &error));
  dbus_error_free(&error);
  return reply && dbus_message_get_type(reply.get()) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
}
