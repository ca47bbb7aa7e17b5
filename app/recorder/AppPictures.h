// The program's pictures, drawn rather than shipped, so they stay sharp at
// any size: the icon (window, tray, desktop entry) and the logo panel.
#pragma once

#include <QIcon>
#include <QPixmap>

QPixmap DrawAppIcon(int ASize);
QIcon AppIcon();
// The 114 x 65 logo of the main window.
QPixmap DrawLogo(const QSize& ASize);
