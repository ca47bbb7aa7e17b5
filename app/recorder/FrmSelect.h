// TfrmSelect: the translucent overlay on which the user marks the area to
// record. It floats above every window, moves and resizes by its edge and
// corner zones, shows its geometry, and closes accepted on a double-click
// or rejected on Esc or the right button. Its outer rectangle, in screen
// pixels, is the area.
//
// On a Wayland desktop a window cannot place itself: there the overlay
// covers the whole monitor that the desktop shares instead, and the same frame is drawn, moved and
// resized inside it (a drag outside the frame draws a new one); the area is
// then the frame's rectangle on that monitor.
//
// Thread contract: the GUI thread only.
#pragma once

#include <QDialog>

#include "platform/PlatformResult.h"

class QLabel;
class QScreen;

class TfrmSelect : public QDialog {
  Q_OBJECT
public:
  // Border drawn inside the outer rectangle, pixels.
  static constexpr int BorderWidth = 2;

  // ACoverScreen: cover AMonitor (without one, the monitor AParent is on,
  // else the primary one) and frame the area inside. A monitor other than
  // AParent's is covered by a window placed there past the window manager,
  // which would put a full-screen window on the monitor that has the focus.
  explicit TfrmSelect(QWidget* AParent = nullptr, bool ACoverScreen = false, QScreen* AMonitor = nullptr);

  // The outer rectangle in the screen's physical pixels when the area was
  // confirmed (taken while the window is still on the screen); covering a
  // monitor, in that monitor's pixels from its top left corner.
  const TScreenRect& ConfirmedBounds() const { return FConfirmedBounds; }
  // Covering a monitor: the frame in the window's coordinates.
  QRect Frame() const { return FFrame; }

protected:
  void showEvent(QShowEvent* AEvent) override;
  void mouseMoveEvent(QMouseEvent* AEvent) override;
  void mousePressEvent(QMouseEvent* AEvent) override;
  void mouseReleaseEvent(QMouseEvent* AEvent) override;
  void mouseDoubleClickEvent(QMouseEvent* AEvent) override;
  void moveEvent(QMoveEvent* AEvent) override;
  void resizeEvent(QResizeEvent* AEvent) override;
  void paintEvent(QPaintEvent* AEvent) override;

private:
  void UpdateGeometryLabel();
  // The frame as the user sees it: the whole window, or the frame drawn
  // inside the covering window.
  QRect FrameRect() const { return FCover ? FFrame : rect(); }
  TScreenRect FrameBounds() const;
  // Covering a monitor: the labels follow the frame.
  void PlaceLabels();
  // Moves or resizes by the zone of the press.
  void DragByHand(const QPoint& AGlobalPos);

  QLabel* FlblGeometry;
  QLabel* FlblHint;
  // A drag done by hand: the zone, where it started, the bounds then.
  int FDragZone = -1;
  QPoint FDragStart;
  QRect FDragBounds;
  TScreenRect FConfirmedBounds;
  // No compositor: the window is shaped to its frame instead of translucent.
  bool FFrameOnly = false;
  bool FCover = false;
  // Covering a monitor other than the parent's, placed there by itself.
  bool FPlaced = false;
  QRect FFrame;
};
