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
#include <QList>
#include <functional>

#include "platform/PlatformResult.h"

class QLabel;
class QScreen;
class QTimer;

class TfrmSelect : public QDialog {
  Q_OBJECT
public:
  // Border drawn inside the outer rectangle, pixels, and its colour.
  static constexpr int BorderWidth = 2;
  static constexpr uint32_t BorderColour = 0x1a5fb4;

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

  // Covering a monitor, when the desktop shares one of AMonitors but which
  // is not sure: once shown, the overlay tries them in turn, a second each,
  // until AShows sees its frame (given in the monitor's coordinates) in the
  // shared pictures, and goes back to the first when it sees it on none. A
  // press stops the search where the overlay is. Before exec.
  void SeekSharedMonitor(const QList<QScreen*>& AMonitors, std::function<bool(const QRect&)> AShows);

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
  // Covers AMonitor, with the first frame in its middle.
  void CoverMonitor(QScreen* AMonitor);
  void SeekStep();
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
  // The search for the shared monitor.
  QList<QScreen*> FSeekOrder;
  qsizetype FSeekIndex = 0;
  int FSeekTries = 0;
  std::function<bool(const QRect&)> FShows;
  QTimer* FSeekTimer = nullptr;
};
