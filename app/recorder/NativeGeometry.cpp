/*
 * Finds physical pixel rectangles for windows and screens, from the X server where it answers and
 * otherwise by scaling Qt's geometry.
 */
#include "app/recorder/NativeGeometry.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <cmath>

#include "platform/x11/X11Display.h"
#include "platform/x11/X11WindowGeometry.h"

namespace {

// Rounds to the nearest pixel, halves away from zero: 333 at 1.5 is 499.5 and gives 500.
int Scaled(int AValue, qreal ARatio) { return static_cast<int>(std::lround(AValue * ARatio)); }

}  // namespace

// A window not yet created goes straight to the scaled geometry, because winId() would create it
// as a side effect.
TScreenRect NativeBounds(const QWidget& AWindow) {
  // The X server knows the exact pixels, rounding included (at 1.5 a
  // device-independent pixel is no whole number of physical ones).
  if (AWindow.testAttribute(Qt::WA_WState_Created))
    if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>(); x11 && x11->display()) {
      TX11Display display(x11->display());
      TScreenRect rect;
      if (GetWindowRect(display, static_cast<TX11Id>(AWindow.winId()), true, rect)) return rect;
    }
  const qreal ratio = AWindow.devicePixelRatioF();
  const QRect bounds = AWindow.geometry();
  return {Scaled(bounds.x(), ratio), Scaled(bounds.y(), ratio), Scaled(bounds.width(), ratio),
          Scaled(bounds.height(), ratio)};
}

TScreenRect NativeBounds(const QScreen& AScreen) {
  const qreal ratio = AScreen.devicePixelRatio();
  const QRect bounds = AScreen.geometry();
  // The origin stays unscaled because Qt keeps it in physical pixels and divides just the size.
  return {bounds.x(), bounds.y(), Scaled(bounds.width(), ratio), Scaled(bounds.height(), ratio)};
}
