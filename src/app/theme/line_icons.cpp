/*
 * Draws the line icons and the app's mark with QPainter, and picks an icon for a platform word, a
 * root id or a media type. paintLineIcon first has beginLineIcon set the pen and return the unit
 * u, then multiplies grid coordinates by u, so one set of numbers serves every size. iconPixmap
 * wraps the same drawing in a transparent pixmap. The painter's pen, brush and antialiasing stay
 * changed afterwards, so a caller that goes on drawing must save and restore them itself.
 */
#include "app/theme/line_icons.h"

#include <cmath>

#include "app/theme/zuvo_theme.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <algorithm>

namespace zuvo {

namespace {

// Sets up p to draw a line icon of the given size in ink; returns the unit of its 18-unit grid.
qreal beginLineIcon(QPainter &p, qreal size) {
    p.setRenderHint(QPainter::Antialiasing);
    // The stroke grows with the icon, 1.5 at size 18, but stops shrinking below size 15, where
    // size / 12 would fall under 1.25.
    QPen pen(theme().ink, std::max<qreal>(1.25, size / 12.0));
    pen.setJoinStyle(Qt::RoundJoin);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    return size / 18.0;
}

// The sheet shared by the document, generic file and PDF icons. Its outline cuts the top right
// corner, and the polyline then adds the fold from the two ends of that cut.
void drawPage(QPainter &p, qreal u) {
    QPainterPath page;
    page.moveTo(4 * u, 2 * u);
    page.lineTo(10.5 * u, 2 * u);
    page.lineTo(14 * u, 5.5 * u);
    page.lineTo(14 * u, 16 * u);
    page.lineTo(4 * u, 16 * u);
    page.closeSubpath();
    p.drawPath(page);
    p.drawPolyline(QPolygonF{QPointF(10.5 * u, 2 * u), QPointF(10.5 * u, 5.5 * u), QPointF(14 * u, 5.5 * u)});
}

} // namespace

void paintLineIcon(QPainter &p, IconKind kind, qreal size) {
    const qreal u = beginLineIcon(p, size);
    switch (kind) {
    case IconKind::laptop:
        p.drawRoundedRect(QRectF(3.5 * u, 4 * u, 11 * u, 7.5 * u), 1 * u, 1 * u);
        // The base reaches 2 units past the screen on both sides, which tells it from a plain box.
        p.drawLine(QPointF(1.5 * u, 14 * u), QPointF(16.5 * u, 14 * u));
        break;
    case IconKind::smartphone:
        p.drawRoundedRect(QRectF(5 * u, 1.75 * u, 8 * u, 14.5 * u), 1.5 * u, 1.5 * u);
        p.drawLine(QPointF(8 * u, 13.5 * u), QPointF(10 * u, 13.5 * u));
        break;
    case IconKind::help: {
        p.drawEllipse(QRectF(2 * u, 2 * u, 14 * u, 14 * u));
        QPainterPath q;
        q.moveTo(7 * u, 7.2 * u);
        q.cubicTo(7 * u, 5.4 * u, 11 * u, 5.4 * u, 11 * u, 7.2 * u);
        q.cubicTo(11 * u, 8.6 * u, 9 * u, 8.6 * u, 9 * u, 10.4 * u);
        p.drawPath(q);
        // Filled only now, for the dot; with the brush set earlier, drawPath would also fill the
        // open curve.
        p.setBrush(theme().ink);
        p.drawEllipse(QPointF(9 * u, 12.6 * u), 0.35 * u, 0.35 * u);
        break;
    }
    case IconKind::settings:
        // A gear: a ring and eight teeth.
        p.drawEllipse(QPointF(9 * u, 9 * u), 2.25 * u, 2.25 * u);
        p.drawEllipse(QPointF(9 * u, 9 * u), 5 * u, 5 * u);
        for (int i = 0; i < 8; ++i) {
            // Steps of 45 degrees; each tooth runs outward from the ring's radius of 5 to 7.
            const qreal a = i * M_PI / 4;
            p.drawLine(QPointF(9 * u + 5 * u * std::cos(a), 9 * u + 5 * u * std::sin(a)),
                       QPointF(9 * u + 7 * u * std::cos(a), 9 * u + 7 * u * std::sin(a)));
        }
        break;
    case IconKind::check:
        p.drawPolyline(QPolygonF{QPointF(3.5 * u, 9.5 * u), QPointF(7.5 * u, 13 * u), QPointF(14.5 * u, 5 * u)});
        break;
    case IconKind::back:
        p.drawLine(QPointF(3.5 * u, 9 * u), QPointF(15 * u, 9 * u));
        p.drawPolyline(QPolygonF{QPointF(8.5 * u, 4 * u), QPointF(3.5 * u, 9 * u), QPointF(8.5 * u, 14 * u)});
        break;
    case IconKind::camera:
        p.drawRoundedRect(QRectF(1.75 * u, 5 * u, 14.5 * u, 10 * u), 1.5 * u, 1.5 * u);
        // Left open, because both ends rest on the body's top edge at y = 5.
        p.drawPolyline(QPolygonF{QPointF(6 * u, 5 * u), QPointF(7.25 * u, 3 * u), QPointF(10.75 * u, 3 * u),
                                 QPointF(12 * u, 5 * u)});
        p.drawEllipse(QPointF(9 * u, 10 * u), 2.75 * u, 2.75 * u);
        break;
    case IconKind::picture:
        p.drawRoundedRect(QRectF(2 * u, 3 * u, 14 * u, 12 * u), 1 * u, 1 * u);
        p.drawPolyline(QPolygonF{QPointF(2.5 * u, 13.5 * u), QPointF(7 * u, 8.5 * u), QPointF(10 * u, 11.5 * u),
                                 QPointF(12 * u, 9.5 * u), QPointF(15.5 * u, 13 * u)});
        p.drawEllipse(QPointF(12 * u, 6.25 * u), 1.1 * u, 1.1 * u);
        break;
    case IconKind::film:
        p.drawRoundedRect(QRectF(3 * u, 2 * u, 12 * u, 14 * u), 1 * u, 1 * u);
        p.drawLine(QPointF(6 * u, 2 * u), QPointF(6 * u, 16 * u));
        p.drawLine(QPointF(12 * u, 2 * u), QPointF(12 * u, 16 * u));
        p.drawLine(QPointF(6 * u, 9 * u), QPointF(12 * u, 9 * u));
        // The short lines between frame and strips form the film's perforations; the row at 9
        // lines up with the divider in the middle.
        for (qreal y : {5.0, 9.0, 13.0}) {
            p.drawLine(QPointF(3 * u, y * u), QPointF(6 * u, y * u));
            p.drawLine(QPointF(12 * u, y * u), QPointF(15 * u, y * u));
        }
        break;
    case IconKind::musicNote:
        p.drawEllipse(QPointF(6 * u, 13.5 * u), 2.25 * u, 1.75 * u);
        // The stem stands at 8.25, the right edge of the note head: centre 6 plus radius 2.25.
        p.drawLine(QPointF(8.25 * u, 13.5 * u), QPointF(8.25 * u, 2.5 * u));
        p.drawPolyline(QPolygonF{QPointF(8.25 * u, 2.5 * u), QPointF(13.5 * u, 4.5 * u), QPointF(13.5 * u, 7 * u),
                                 QPointF(8.25 * u, 5 * u)});
        break;
    case IconKind::downloadArrow:
        p.drawLine(QPointF(9 * u, 2.5 * u), QPointF(9 * u, 11.5 * u));
        p.drawPolyline(QPolygonF{QPointF(5 * u, 7.5 * u), QPointF(9 * u, 11.5 * u), QPointF(13 * u, 7.5 * u)});
        p.drawPolyline(QPolygonF{QPointF(3 * u, 12 * u), QPointF(3 * u, 15.5 * u), QPointF(15 * u, 15.5 * u),
                                 QPointF(15 * u, 12 * u)});
        break;
    case IconKind::document:
        drawPage(p, u);
        // The first rule lies at 8.5, clear of the fold, which ends at 5.5.
        for (qreal y : {8.5, 11.0, 13.5}) p.drawLine(QPointF(6.5 * u, y * u), QPointF(11.5 * u, y * u));
        break;
    case IconKind::folder: {
        QPainterPath folder;
        folder.moveTo(2 * u, 4 * u);
        folder.lineTo(7 * u, 4 * u);
        folder.lineTo(8.5 * u, 5.75 * u);
        folder.lineTo(16 * u, 5.75 * u);
        folder.lineTo(16 * u, 14.5 * u);
        folder.lineTo(2 * u, 14.5 * u);
        folder.closeSubpath();
        p.drawPath(folder);
        break;
    }
    case IconKind::genericFile: drawPage(p, u); break;
    case IconKind::audioTrack: {
        const qreal heights[] = {3, 7, 11, 6, 9, 4};
        for (int i = 0; i < 6; ++i) {
            // Bars are centred on y = 9 and spaced 2.2 apart, from 3.5 to 14.5, which leaves equal
            // margins on the 18-unit grid. The tallest, 11 units, runs from 3.5 to 14.5 in height
            // as well.
            const qreal x = (3.5 + 2.2 * i) * u, h = heights[i] * u;
            p.drawLine(QPointF(x, 9 * u - h / 2), QPointF(x, 9 * u + h / 2));
        }
        break;
    }
    case IconKind::pdfDocument:
        drawPage(p, u);
        // The solid block is what sets this icon apart from genericFile.
        p.setBrush(theme().ink);
        p.drawRect(QRectF(6 * u, 10 * u, 6 * u, 3 * u));
        break;
    }
}

QPixmap iconPixmap(IconKind kind, int size, qreal dpr) {
    // Size 18 at a ratio of 2 allocates 36 by 36 device pixels. The ratio is set before the
    // painter opens, so drawing still uses 18 logical units.
    QPixmap pm(QSize(size, size) * dpr);
    pm.setDevicePixelRatio(dpr);
    // A new QPixmap starts with undefined content, so the fill must come before any drawing.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    paintLineIcon(p, kind, size);
    return pm;
}

IconKind platformIcon(const QString &platform) {
    static const QStringList desktops{QStringLiteral("macos"), QStringLiteral("linux"), QStringLiteral("windows")};
    // The comparison is case-sensitive: "macOS" would get the smartphone.
    return desktops.contains(platform) ? IconKind::laptop : IconKind::smartphone;
}

IconKind iconForRoot(const QString &id) {
    struct Rule {
        const char *suffix;
        IconKind icon;
    };
    // The colon belongs to the suffix, so an id ending in "dcim" without it gets the folder. What
    // stands before the colon plays no part.
    static const Rule rules[] = {
        {":dcim", IconKind::camera},     {":pictures", IconKind::picture},        {":movies", IconKind::film},
        {":music", IconKind::musicNote}, {":downloads", IconKind::downloadArrow}, {":documents", IconKind::document},
    };
    for (const Rule &r : rules)
        if (id.endsWith(QLatin1String(r.suffix))) return r.icon;
    return IconKind::folder;
}

QPixmap appMark(int size) {
    QPixmap mark(size, size);
    mark.fill(Qt::transparent);
    QPainter p(&mark);
    p.setRenderHint(QPainter::Antialiasing);
    // From here on coordinates are on a 64-unit grid, and the pen scales along: its width of 6
    // becomes 3 pixels at size 32.
    p.scale(size / 64.0, size / 64.0);
    p.setPen(Qt::NoPen);
    p.setBrush(theme().ink);
    p.drawEllipse(QRectF(2, 2, 60, 60));
    p.setPen(QPen(theme().paper, 6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    // One stroke through four points: top bar, diagonal down to the left, bottom bar.
    p.drawPolyline(QPolygonF{QPointF(20, 20), QPointF(44, 20), QPointF(20, 44), QPointF(44, 44)});
    return mark;
}

IconKind iconForMime(const std::optional<QString> &mimeType) {
    if (!mimeType) return IconKind::genericFile;
    // The slash is part of each prefix, so only the whole top-level type matches; the case must
    // match too.
    if (mimeType->startsWith(QLatin1String("image/"))) return IconKind::picture;
    if (mimeType->startsWith(QLatin1String("video/"))) return IconKind::film;
    if (mimeType->startsWith(QLatin1String("audio/"))) return IconKind::audioTrack;
    if (*mimeType == QLatin1String("application/pdf")) return IconKind::pdfDocument;
    return IconKind::genericFile;
}

} // namespace zuvo
