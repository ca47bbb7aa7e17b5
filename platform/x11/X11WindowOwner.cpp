/*
 * Writes the identifying properties one by one over the caller's connection; without a display or
 * window it does nothing, and without a host name it leaves out only WM_CLIENT_MACHINE.
 */
#include "platform/x11/X11WindowOwner.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

void MarkOwnWindow(TX11Display& ADisplay, TX11Id AWindow) {
  Display* d = ADisplay.Handle();
  if (!d || AWindow == 0) return;
  // The process id means something only with the machine it belongs to.
  char host[HOST_NAME_MAX + 1] = {};
  // The last byte is never offered, so the text stays zero-terminated.
  if (gethostname(host, sizeof host - 1) == 0) {
    XTextProperty machine{};
    char* hosts[] = {host};
    if (XStringListToTextProperty(hosts, 1, &machine)) {
      XSetWMClientMachine(d, AWindow, &machine);
      XFree(machine.value);
    }
  }
  // Xlib takes format 32 data as an array of long, even where long has 64 bits.
  const long pid = static_cast<long>(getpid());
  XChangeProperty(d, AWindow, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  // XClassHint wants non-const char pointers, hence the local copies.
  std::string name = program_invocation_short_name ? program_invocation_short_name : "tamblor";
  std::string className = OwnWindowClass;
  XClassHint classHint{};
  classHint.res_name = name.data();
  classHint.res_class = className.data();
  XSetClassHint(d, AWindow, &classHint);
}
