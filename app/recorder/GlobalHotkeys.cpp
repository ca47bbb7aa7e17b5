#include "app/recorder/GlobalHotkeys.h"

#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QGuiApplication>

#include "platform/x11/X11Display.h"
#include "platform/x11/X11Hotkeys.h"

namespace {

// X keysyms of F9..F12 (keysymdef.h), kept here to keep Xlib's macros out.
constexpr unsigned long KeySymF9 = 0xFFC6;

}  // namespace

TGlobalHotkeys::TGlobalHotkeys(QObject* AParent) : QObject(AParent) {}

TGlobalHotkeys::~TGlobalHotkeys() {
  QCoreApplication::instance()->removeNativeEventFilter(this);
  FHotkeys.reset();
}

int TGlobalHotkeys::RegisterAll() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11 || !x11->display()) return 0;
  FDisplay = std::make_unique<TX11Display>(x11->display());
  FHotkeys = std::make_unique<TX11Hotkeys>(*FDisplay);
  int registered = 0;
  FTaken.clear();
  for (int key : {vkF12, vkF11, vkF10, vkF9}) {
    const TPlatformResult result = FHotkeys->Register(key, KeySymF9 + (key - vkF9), hmControl);
    if (result)
      ++registered;
    else if (result.Outcome == psBusy)
      FTaken.push_back(key);
  }
  QCoreApplication::instance()->installNativeEventFilter(this);
  return registered;
}

bool TGlobalHotkeys::nativeEventFilter(const QByteArray& AEventType, void* AMessage, qintptr*) {
  if (!FHotkeys || AEventType != "xcb_generic_event_t") return false;
  auto* event = static_cast<xcb_generic_event_t*>(AMessage);
  if ((event->response_type & 0x7F) != XCB_KEY_PRESS) return false;
  auto* press = static_cast<xcb_key_press_event_t*>(AMessage);
  const int id = FHotkeys->Match(press->detail, press->state);
  if (id < 0) return false;
  // Queued: the handler may open a modal question or wait for a stop, which
  // must not run inside the toolkit's event dispatch of this key.
  QMetaObject::invokeMethod(
      this, [this, id] { emit Pressed(id); }, Qt::QueuedConnection);
  return true;
}
