// TfrmSelect: the translucent overlay on which the user marks the area to
// record. It floats above every window, moves and resizes by its edge and
// corner zones, shows its geometry, and closes accepted on a double-click
// or rejected on Esc or the right button. Its outer rectangle, in screen
// pixels, is the area.
//
// Thread contract: the GUI thread only.
#pragma once

#include <QDialog>

#include "platform/PlatformResult.h"

class QLabel;

class TfrmSelect : public QDialog {
  Q_OBJECT
public:
  // Border drawn inside the outer rectangle, pixels.
  static constexpr int BorderWidth = 2;

  explicit TfrmSelect(QWidget* AParent = nullptr);

  // The outer rectangle in the screen's physical pixels when the area was
  // confirmed (taken while the window is still on the screen).
  const TScreenRect& ConfirmedBounds() const { return FConfirmedBounds; }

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
};
