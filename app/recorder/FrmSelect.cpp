#include "app/recorder/FrmSelect.h"

#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <cstdlib>

#include "app/recorder/NativeGeometry.h"
#include "app/recorder/SelectZones.h"
#include "platform/x11/X11Compositing.h"
#include "platform/x11/X11Display.h"

namespace {

Qt::CursorShape CursorOf(TSelectZone AZone) {
  switch (AZone) {
    case szLeft:
    case szRight:
      return Qt::SizeHorCursor;
    case szTop:
    case szBottom:
      return Qt::SizeVerCursor;
    case szTopLeft:
    case szBottomRight:
      return Qt::SizeFDiagCursor;
    case szTopRight:
    case szBottomLeft:
      return Qt::SizeBDiagCursor;
    case szInterior:
      return Qt::SizeAllCursor;
    case szNone:
      break;
  }
  return Qt::ArrowCursor;
}

Qt::Edges EdgesOf(TSelectZone AZone) {
  switch (AZone) {
    case szLeft:
      return Qt::LeftEdge;
    case szRight:
      return Qt::RightEdge;
    case szTop:
      return Qt::TopEdge;
    case szBottom:
      return Qt::BottomEdge;
    case szTopLeft:
      return Qt::TopEdge | Qt::LeftEdge;
    case szTopRight:
      return Qt::TopEdge | Qt::RightEdge;
    case szBottomLeft:
      return Qt::BottomEdge | Qt::LeftEdge;
    case szBottomRight:
      return Qt::BottomEdge | Qt::RightEdge;
    default:
      return {};
  }
}

TSelectZone ZoneOf(const QWidget& AWidget, const QPoint& APos) {
  return SelectZoneAt(APos.x(), APos.y(), AWidget.width(), AWidget.height());
}

// Whether a translucent window shows as one: on X11 only with a compositor.
bool Translucency() {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || !x11->display()) return true;
  TX11Display display(x11->display());
  return CompositorRunning(display);
}

}  // namespace

TfrmSelect::TfrmSelect(QWidget* AParent)
    : QDialog(AParent, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  setObjectName("frmSelect");
  setWindowTitle("Tamblor");
  setModal(true);
  setMouseTracking(true);
  setAttribute(Qt::WA_DeleteOnClose, false);
  // Alpha 180 of 255 for the whole window where a compositor blends it.
  // Without one that is an opaque block hiding what is being framed: the
  // window is then shaped to its frame and labels, and the desktop shows
  // through the middle.
  FFrameOnly = !Translucency();
  if (!FFrameOnly) {
    setWindowOpacity(180.0 / 255.0);
    setAutoFillBackground(true);
  }
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, palette.color(QPalette::Button));
  setPalette(palette);

  FlblGeometry = new QLabel(this);
  FlblGeometry->setObjectName("lblGeometry");
  FlblGeometry->setFont(QFont("Tahoma", 8));
  FlblGeometry->setStyleSheet("color: #d01010;");
  FlblGeometry->setAttribute(Qt::WA_TransparentForMouseEvents);

  FlblHint = new QLabel(tr("双击开始录制"), this);
  FlblHint->setObjectName("lblHint");
  QFont hintFont("微软雅黑");
  hintFont.setFamilies({"微软雅黑", "Microsoft YaHei", "WenQuanYi Micro Hei", "Noto Sans CJK SC"});
  hintFont.setPixelSize(35);
  FlblHint->setFont(hintFont);
  FlblHint->setStyleSheet("color: #1a5fb4;");
  FlblHint->setAttribute(Qt::WA_TransparentForMouseEvents);
  FlblHint->setGeometry(208, 120, 214, 50);

  // Half the primary screen inside, the border around it.
  const QSize screen = QGuiApplication::primaryScreen()->geometry().size();
  resize(screen.width() / 2 + 2 * BorderWidth, screen.height() / 2 + 2 * BorderWidth);
  UpdateGeometryLabel();
}

void TfrmSelect::showEvent(QShowEvent* AEvent) {
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  move(screen.x() + (screen.width() - width()) / 2, screen.y() + (screen.height() - height()) / 2);
  QDialog::showEvent(AEvent);
}

void TfrmSelect::mouseMoveEvent(QMouseEvent* AEvent) {
  if (FDragZone >= 0) {
    DragByHand(AEvent->globalPosition().toPoint());
    return;
  }
  setCursor(CursorOf(ZoneOf(*this, AEvent->position().toPoint())));
  UpdateGeometryLabel();
}

void TfrmSelect::mousePressEvent(QMouseEvent* AEvent) {
  if (AEvent->button() == Qt::RightButton) {
    reject();
    return;
  }
  const TSelectZone zone = ZoneOf(*this, AEvent->position().toPoint());
  setCursor(CursorOf(zone));
  if (AEvent->buttons() == Qt::LeftButton && AEvent->modifiers() == Qt::NoModifier && zone != szNone) {
    // Moved and resized here, not by the window manager's own loop: that
    // loop grabs the pointer from the press on and swallows the second
    // click of the double-click that confirms the area.
    FDragZone = zone;
    FDragStart = AEvent->globalPosition().toPoint();
    FDragBounds = geometry();
  }
  QDialog::mousePressEvent(AEvent);
}

void TfrmSelect::mouseReleaseEvent(QMouseEvent* AEvent) {
  FDragZone = -1;
  UpdateGeometryLabel();
  QDialog::mouseReleaseEvent(AEvent);
}

void TfrmSelect::mouseDoubleClickEvent(QMouseEvent* AEvent) {
  if (AEvent->button() != Qt::LeftButton) return;
  FConfirmedBounds = NativeBounds(*this);
  accept();
}

void TfrmSelect::moveEvent(QMoveEvent* AEvent) {
  QDialog::moveEvent(AEvent);
  UpdateGeometryLabel();
}

void TfrmSelect::resizeEvent(QResizeEvent* AEvent) {
  QDialog::resizeEvent(AEvent);
  FlblGeometry->setGeometry(0, 0, width(), 13);
  if (FFrameOnly) {
    // The band the edges and corners are dragged by, the geometry across
    // the top, and the hint, by which the window is moved and confirmed.
    QRegion shape(rect());
    shape -= QRegion(rect().adjusted(SelectBand, SelectBand, -SelectBand, -SelectBand));
    shape += FlblGeometry->geometry();
    shape += FlblHint->geometry();
    setMask(shape);
  }
  UpdateGeometryLabel();
}

void TfrmSelect::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  if (FFrameOnly) painter.fillRect(rect(), palette().color(QPalette::Button));
  QPen pen(QColor(0x1a, 0x5f, 0xb4));
  pen.setWidth(BorderWidth);
  pen.setJoinStyle(Qt::MiterJoin);
  painter.setPen(pen);
  painter.drawRect(
      QRectF(rect()).adjusted(BorderWidth / 2.0, BorderWidth / 2.0, -BorderWidth / 2.0, -BorderWidth / 2.0));
}

void TfrmSelect::UpdateGeometryLabel() {
  // What will be recorded: physical pixels, as the device grabs them.
  const TScreenRect bounds = NativeBounds(*this);
  FlblGeometry->setText(
      tr("左:%1,上:%2,宽:%3,高:%4").arg(bounds.Left).arg(bounds.Top).arg(bounds.Width).arg(bounds.Height));
}

void TfrmSelect::DragByHand(const QPoint& AGlobalPos) {
  const QPoint delta = AGlobalPos - FDragStart;
  QRect bounds = FDragBounds;
  const auto zone = static_cast<TSelectZone>(FDragZone);
  if (zone == szInterior) {
    bounds.translate(delta);
    // Snap to the edges of the screen it is on, as windows do when moved.
    const QScreen* screen = QGuiApplication::screenAt(AGlobalPos);
    const QRect area = screen ? screen->geometry() : QGuiApplication::primaryScreen()->geometry();
    constexpr int Snap = SelectBand;
    if (std::abs(bounds.left() - area.left()) < Snap) bounds.moveLeft(area.left());
    if (std::abs(bounds.right() - area.right()) < Snap) bounds.moveRight(area.right());
    if (std::abs(bounds.top() - area.top()) < Snap) bounds.moveTop(area.top());
    if (std::abs(bounds.bottom() - area.bottom()) < Snap) bounds.moveBottom(area.bottom());
  } else {
    const Qt::Edges edges = EdgesOf(zone);
    const int minimum = 4 * SelectBand;
    if (edges & Qt::LeftEdge) bounds.setLeft(std::min(bounds.left() + delta.x(), bounds.right() - minimum));
    if (edges & Qt::RightEdge) bounds.setRight(std::max(bounds.right() + delta.x(), bounds.left() + minimum));
    if (edges & Qt::TopEdge) bounds.setTop(std::min(bounds.top() + delta.y(), bounds.bottom() - minimum));
    if (edges & Qt::BottomEdge) bounds.setBottom(std::max(bounds.bottom() + delta.y(), bounds.top() + minimum));
  }
  setGeometry(bounds);
}
