#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>

class QApplication;

namespace zuvo {

// The text roles the screens name.
enum class TextRole { wordmark, title, body, mutedBody, figures, small, sectionLabel };

// The one light theme: colour roles, text roles, a palette and one style sheet. The colours
// here are the only ones the app draws with; style sheets elsewhere take theirs from them.
class ZuvoTheme {
public:
    static ZuvoTheme light();

    QColor ink{0x1A, 0x1A, 0x1A};
    QColor muted{0x6B, 0x6B, 0x6B};
    QColor rule{0xDD, 0xDA, 0xD3};
    QColor paper{0xF4, 0xF2, 0xEE};
    QColor white{0xFF, 0xFF, 0xFF};
    QColor accent{0xD6, 0x3A, 0x1F};
    QColor black{0x00, 0x00, 0x00};

    // Sizes are logical pixels; the typeface is the platform's default.
    QFont font(TextRole role) const;
    QColor colour(TextRole role) const;
    // The colour-role name a label's "tone" property takes in the style sheet.
    static const char *toneOf(TextRole role);

    // A palette colour as a style sheet writes it: "#1A1A1A", or "rgba(221, 218, 211, 102)" when
    // it is not opaque.
    static QString css(const QColor &colour);

    QPalette palette() const;
    QString styleSheet() const;
    // Palette, style sheet and default font for the whole application.
    void apply(QApplication &app) const;

    // Whether this build switches the "tnum" feature on; otherwise it relies on a typeface whose
    // digits are tabular already (the default sans of Debian, DejaVu Sans, is one).
    static bool setsTabularFeature();
};

// The theme the widgets draw with.
const ZuvoTheme &theme();

// colour with its alpha set to opacity (0..1).
QColor withOpacity(QColor colour, qreal opacity);

} // namespace zuvo
