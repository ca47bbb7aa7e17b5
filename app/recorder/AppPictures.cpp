/*
 * Paints the icon and the logo with QPainter on transparent pixmaps, so a QGuiApplication must
 * exist first. The icon's shapes are fractions of the requested size, and both the multi-size icon
 * and the logo are built from that one drawing.
 */
#include "app/recorder/AppPictures.h"

#include <QFont>
#include <QPainter>
#include <QPainterPath>

QPixmap DrawAppIcon(int ASize) {
  QPixmap pixmap(ASize, ASize);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal s = ASize;
  // A dark rounded screen with a red record dot.
  QLinearGradient body(0, 0, 0, s);
  body.setColorAt(0, QColor(0x3a, 0x4a, 0x5e));
  body.setColorAt(1, QColor(0x1f, 0x29, 0x36));
  painter.setPen(Qt::NoPen);
  painter.setBrush(body);
  painter.drawRoundedRect(QRectF(s * 0.04, s * 0.12, s * 0.92, s * 0.76), s * 0.14, s * 0.14);
  // The glow's centre sits up and left of the dot's, which makes it look lit from there. The dot's
  // farthest point is about 0.29 of the size away, just within the 0.3 radius.
  QRadialGradient dot(QPointF(s * 0.45, s * 0.45), s * 0.3);
  dot.setColorAt(0, QColor(0xff, 0x6b, 0x5e));
  dot.setColorAt(1, QColor(0xd7, 0x26, 0x1c));
  painter.setBrush(dot);
  painter.drawEllipse(QPointF(s * 0.5, s * 0.5), s * 0.22, s * 0.22);
  return pixmap;
}

QIcon AppIcon() {
  QIcon icon;
  // Each size is painted afresh, so small ones aren't blurred by scaling down a large one.
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) icon.addPixmap(DrawAppIcon(size));
  return icon;
}

QPixmap DrawLogo(const QSize& ASize) {
  QPixmap pixmap(ASize);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.drawPixmap(QRect(6, 8, 30, 30), DrawAppIcon(60));
  QFont font("DejaVu Sans");
  font.setPixelSize(15);
  font.setBold(true);
  painter.setFont(font);
  painter.setPen(QColor(0x26, 0x32, 0x40));
  painter.drawText(QRect(40, 8, ASize.width() - 40, 30), Qt::AlignVCenter | Qt::AlignLeft, "Tamblor");
  QFont small("DejaVu Sans");
  small.setPixelSize(9);
  painter.setFont(small);
  painter.setPen(QColor(0x6b, 0x76, 0x84));
  painter.drawText(QRect(6, 44, ASize.width() - 6, 14), Qt::AlignHCenter | Qt::AlignVCenter, "screen recorder");
  return pixmap;
}
