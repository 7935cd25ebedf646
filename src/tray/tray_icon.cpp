#include "tray/tray_icon.hpp"

#include <QPainter>

namespace velnor {
namespace {

struct Ellipse {
    int left, top, right, bottom;
    QColor fill;
};

}  // namespace

QImage tray_icon_image() {
    const QColor blue(79, 142, 247, 255);
    const Ellipse ellipses[] = {
        {8, 8, 56, 56, blue},
        {18, 18, 46, 46, QColor(0, 0, 0, 0)},  // punches the hole
        {24, 24, 40, 40, blue},
    };
    QImage image(64, 64, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    // Each ellipse sets its pixels to its colour, transparent ones included.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.setPen(Qt::NoPen);
    for (const auto& e : ellipses) {
        painter.setBrush(e.fill);
        painter.drawEllipse(QRectF(e.left, e.top, e.right - e.left, e.bottom - e.top));
    }
    painter.end();
    return image;
}

}  // namespace velnor
