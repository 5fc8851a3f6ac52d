#pragma once

#include <QString>

#include <optional>

class QPainter;
class QPixmap;

namespace zuvo {

// The line icons, all drawn in ink on an 18-unit grid.
enum class IconKind {
    laptop,
    smartphone,
    help,
    check,
    back,
    settings,
    // browsing a phone: its folders and the kinds of file in them
    camera,
    picture,
    film,
    musicNote,
    downloadArrow,
    document,
    folder,
    genericFile,
    audioTrack,
    pdfDocument,
};

// Draws kind at size logical pixels with its top left corner at p's origin.
void paintLineIcon(QPainter &p, IconKind kind, qreal size);
QPixmap iconPixmap(IconKind kind, int size, qreal dpr = 1.0);

// The app's mark: a filled ink disc with a Z in paper, so that no icon theme is needed.
QPixmap appMark(int size);

// Laptop for a desktop platform word ("macos", "linux", "windows"), smartphone for the rest.
IconKind platformIcon(const QString &platform);
// By how a browse root's id ends (":dcim" is the camera ...); folder otherwise.
IconKind iconForRoot(const QString &id);
// By a browse entry's media type; generic file when absent or unknown.
IconKind iconForMime(const std::optional<QString> &mimeType);

} // namespace zuvo
