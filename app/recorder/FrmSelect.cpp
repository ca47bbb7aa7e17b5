#include "app/recorder/FrmSelect.h"

#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <cmath>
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

TSelectZone ZoneOf(const QRect& AFrame, const QPoint& APos) {
  // The zones measure from the frame's corner and know no outside: left of
  // or above the frame would count as its edges.
  if (!AFrame.contains(APos)) return szNone;
  return SelectZoneAt(APos.x() - AFrame.x(), APos.y() - AFrame.y(), AFrame.width(), AFrame.height());
}

int Scaled(int AValue, qreal ARatio) { return static_cast<int>(std::lround(AValue * ARatio)); }

// Whether a translucent window shows as one: on X11 only with a compositor.
bool Translucency() {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || !x11->display()) return true;
  TX11Display display(x11->display());
  return CompositorRunning(display);
}

// The frame at first: half the primary screen inside, the border around it.
QSize FirstFrameSize() {
  const QSize screen = QGuiApplication::primaryScreen()->geometry().size();
  return {screen.width() / 2 + 2 * TfrmSelect::BorderWidth, screen.height() / 2 + 2 * TfrmSelect::BorderWidth};
}

}  // namespace

TfrmSelect::TfrmSelect(QWidget* AParent, bool ACoverScreen, QScreen* AMonitor)
    : QDialog(AParent, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      FCover(ACoverScreen),
      FPlaced(ACoverScreen && AMonitor && AParent && AMonitor != AParent->screen()) {
  if (FPlaced) setWindowFlag(Qt::X11BypassWindowManagerHint);
  setObjectName("frmSelect");
  setWindowTitle("Tamblor");
  setModal(true);
  setMouseTracking(true);
  setAttribute(Qt::WA_DeleteOnClose, false);
  // Alpha 180 of 255 for the whole window where a compositor blends it.
  // Without one that is an opaque block hiding what is being framed: the
  // window is then shaped to its frame and labels, and the desktop shows
  // through the middle.
  FFrameOnly = !FCover && !Translucency();
  if (FCover) {
    // Only the outside of the frame is dimmed: the frame's inside shows
    // what will be recorded, as it is.
    setAttribute(Qt::WA_TranslucentBackground);
  } else if (!FFrameOnly) {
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
  // As wide as its text needs: the English hint is twice the Chinese one.
  FlblHint->setGeometry(208, 120, std::max(214, FlblHint->sizeHint().width()), 50);

  if (FCover) {
    CoverMonitor(AMonitor                       ? AMonitor
                 : AParent && AParent->screen() ? AParent->screen()
                                                : QGuiApplication::primaryScreen());
  } else {
    resize(FirstFrameSize());
    UpdateGeometryLabel();
  }
}

void TfrmSelect::CoverMonitor(QScreen* AMonitor) {
  // The frame in the middle of the monitor.
  const QSize half = FirstFrameSize();
  setScreen(AMonitor);
  setGeometry(AMonitor->geometry());
  FFrame = QRect(
      QPoint((AMonitor->geometry().width() - half.width()) / 2, (AMonitor->geometry().height() - half.height()) / 2),
      half);
  PlaceLabels();
  UpdateGeometryLabel();
  update();
}

void TfrmSelect::SeekSharedMonitor(const QList<QScreen*>& AMonitors, std::function<bool(const QRect&)> AShows) {
  if (!FCover || AMonitors.size() < 2 || !AShows) return;
  // Placed by itself: it moves from monitor to monitor.
  if (!FPlaced) {
    FPlaced = true;
    setWindowFlag(Qt::X11BypassWindowManagerHint);
  }
  FSeekOrder = AMonitors;
  FSeekIndex = 0;
  FSeekTries = 0;
  FShows = std::move(AShows);
  CoverMonitor(FSeekOrder.front());
  FSeekTimer = new QTimer(this);
  connect(FSeekTimer, &QTimer::timeout, this, &TfrmSelect::SeekStep);
}

void TfrmSelect::SeekStep() {
  // Closed meanwhile, or found.
  if (!isVisible() || FShows(FFrame)) {
    FSeekTimer->stop();
    return;
  }
  // The compositor shows a window in the shared pictures within a few of
  // its frames.
  constexpr int TriesPerMonitor = 10;
  if (++FSeekTries < TriesPerMonitor) return;
  FSeekTries = 0;
  if (++FSeekIndex >= FSeekOrder.size()) {
    // Seen on none: the first guess stays.
    FSeekTimer->stop();
    CoverMonitor(FSeekOrder.front());
    return;
  }
  CoverMonitor(FSeekOrder[FSeekIndex]);
}

void TfrmSelect::showEvent(QShowEvent* AEvent) {
  if (FPlaced) {
    // Past the window manager the keys come only when asked for.
    QTimer::singleShot(0, this, [this] { activateWindow(); });
    if (FSeekTimer) FSeekTimer->start(100);
  } else if (FCover) {
    setWindowState(windowState() | Qt::WindowFullScreen);
  } else {
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    move(screen.x() + (screen.width() - width()) / 2, screen.y() + (screen.height() - height()) / 2);
  }
  QDialog::showEvent(AEvent);
}

TScreenRect TfrmSelect::FrameBounds() const {
  if (!FCover) return NativeBounds(*this);
  // The monitor's own pixels from its corner, which the window covers.
  const qreal ratio = devicePixelRatioF();
  return {Scaled(FFrame.x(), ratio), Scaled(FFrame.y(), ratio), Scaled(FFrame.width(), ratio),
          Scaled(FFrame.height(), ratio)};
}

void TfrmSelect::PlaceLabels() {
  FlblGeometry->setGeometry(FFrame.x(), FFrame.y() - 15 >= 0 ? FFrame.y() - 15 : FFrame.y() + BorderWidth,
                            std::max(FFrame.width(), 200), 13);
  FlblHint->move(FFrame.center() - QPoint(FlblHint->width() / 2, FlblHint->height() / 2));
}

void TfrmSelect::mouseMoveEvent(QMouseEvent* AEvent) {
  if (FDragZone >= 0) {
    DragByHand(AEvent->globalPosition().toPoint());
    return;
  }
  setCursor(CursorOf(ZoneOf(FrameRect(), AEvent->position().toPoint())));
  UpdateGeometryLabel();
}

void TfrmSelect::mousePressEvent(QMouseEvent* AEvent) {
  // The user frames on this monitor: it stays.
  if (FSeekTimer) FSeekTimer->stop();
  if (AEvent->button() == Qt::RightButton) {
    reject();
    return;
  }
  TSelectZone zone = ZoneOf(FrameRect(), AEvent->position().toPoint());
  if (FCover && zone == szNone && AEvent->buttons() == Qt::LeftButton) {
    // Outside the frame: a new frame from here, drawn by its corner.
    FFrame = QRect(AEvent->position().toPoint(), QSize(1, 1));
    zone = szBottomRight;
    update();
  }
  setCursor(CursorOf(zone));
  if (AEvent->buttons() == Qt::LeftButton && AEvent->modifiers() == Qt::NoModifier && zone != szNone) {
    // Moved and resized here, not by the window manager's own loop: that
    // loop grabs the pointer from the press on and swallows the second
    // click of the double-click that confirms the area.
    FDragZone = zone;
    FDragStart = AEvent->globalPosition().toPoint();
    FDragBounds = FCover ? FFrame : geometry();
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
  if (FCover && ZoneOf(FFrame, AEvent->position().toPoint()) == szNone) return;
  FConfirmedBounds = FrameBounds();
  accept();
}

void TfrmSelect::moveEvent(QMoveEvent* AEvent) {
  QDialog::moveEvent(AEvent);
  UpdateGeometryLabel();
}

void TfrmSelect::resizeEvent(QResizeEvent* AEvent) {
  QDialog::resizeEvent(AEvent);
  if (FCover) {
    PlaceLabels();
    UpdateGeometryLabel();
    return;
  }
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
  if (FCover) {
    // Dimmed outside the frame, clear inside it.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(rect(), QColor(0, 0, 0, 96));
    painter.fillRect(FFrame, Qt::transparent);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
  }
  QPen pen(QColor::fromRgb(BorderColour));
  pen.setWidth(BorderWidth);
  pen.setJoinStyle(Qt::MiterJoin);
  painter.setPen(pen);
  painter.drawRect(
      QRectF(FrameRect()).adjusted(BorderWidth / 2.0, BorderWidth / 2.0, -BorderWidth / 2.0, -BorderWidth / 2.0));
}

void TfrmSelect::UpdateGeometryLabel() {
  // What will be recorded: physical pixels, as the device grabs them.
  const TScreenRect bounds = FrameBounds();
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
    const QRect area = FCover ? rect() : screen ? screen->geometry() : QGuiApplication::primaryScreen()->geometry();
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
  if (FCover) {
    // Inside the monitor: nothing outside it can be recorded.
    FFrame = bounds.intersected(rect());
    PlaceLabels();
    UpdateGeometryLabel();
    update();
    return;
  }
  setGeometry(bounds);
}
