/*
 * Turns colour roles and text roles into what Qt takes: fonts, a palette and one style sheet.
 * specOf gives a text role its size, weight and spacing, which font() lays over the platform's
 * general font, while colour() and toneOf() sort the roles into muted and ink. styleSheet() fills
 * the colour tokens of a template through css(), and apply() sets palette, font and sheet on the
 * application. The widgets share the one constant instance that theme() returns.
 */
#include "app/theme/zuvo_theme.h"

#include <QApplication>
#include <QFontDatabase>

namespace zuvo {

namespace {

// How a text role is set, apart from its colour; a letterSpacing of 0 leaves the font's own
// spacing alone.
struct RoleSpec {
    int pixelSize;
    QFont::Weight weight;
    qreal letterSpacing; // logical pixels
    bool tabular;
};

RoleSpec specOf(TextRole role) {
    switch (role) {
    case TextRole::wordmark: return {28, QFont::Normal, -0.2, false};
    case TextRole::title: return {17, QFont::Medium, 0, false};
    case TextRole::body: return {15, QFont::Normal, 0, false};
    case TextRole::mutedBody: return {15, QFont::Normal, 0, false};
    case TextRole::figures: return {13, QFont::Medium, 0, true};
    case TextRole::small: return {12, QFont::Normal, 0, true};
    case TextRole::sectionLabel: return {11, QFont::Medium, 0.8, false};
    }
    // Reached only by a value outside the enum; it is then set as body text.
    return {15, QFont::Normal, 0, false};
}

} // namespace

ZuvoTheme ZuvoTheme::light() { return ZuvoTheme{}; }

// Built at the first call and constant from then on, so the reference stays valid while the
// program runs.
const ZuvoTheme &theme() {
    static const ZuvoTheme t = ZuvoTheme::light();
    return t;
}

QString ZuvoTheme::css(const QColor &colour) {
    // HexRgb has no place for alpha, so only an opaque colour takes this form; the others write
    // alpha on the 0 to 255 scale that alpha() returns.
    if (colour.alpha() == 255) return colour.name(QColor::HexRgb).toUpper();
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(colour.red())
        .arg(colour.green())
        .arg(colour.blue())
        .arg(colour.alpha());
}

QColor withOpacity(QColor colour, qreal opacity) {
    colour.setAlphaF(opacity);
    return colour;
}

bool ZuvoTheme::setsTabularFeature() {
#if QT_VERSION >= QT_VERSION_CHECK(6, 7, 0)
    return true;
#else
    return false;
#endif
}

QFont ZuvoTheme::font(TextRole role) const {
    const RoleSpec spec = specOf(role);
    QFont f = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    f.setPixelSize(spec.pixelSize);
    f.setWeight(spec.weight);
    if (spec.letterSpacing != 0) f.setLetterSpacing(QFont::AbsoluteSpacing, spec.letterSpacing);
#if QT_VERSION >= QT_VERSION_CHECK(6, 7, 0)
    // Needs the same Qt version test as setsTabularFeature(), which reports whether this line is
    // built in; change both together.
    if (spec.tabular) f.setFeature(QFont::Tag("tnum"), 1);
#endif
    return f;
}

// Must list the same muted roles as toneOf(): painted text takes its colour here, labels take
// theirs from the style sheet through the tone.
QColor ZuvoTheme::colour(TextRole role) const {
    switch (role) {
    case TextRole::mutedBody:
    case TextRole::small:
    case TextRole::sectionLabel: return muted;
    default: return ink;
    }
}

const char *ZuvoTheme::toneOf(TextRole role) {
    switch (role) {
    case TextRole::mutedBody:
    case TextRole::small:
    case TextRole::sectionLabel: return "muted";
    default: return "ink";
    }
}

QPalette ZuvoTheme::palette() const {
    QPalette p;
    // Gives the three groups the same colours first; the Disabled text colours are then
    // overwritten below, so those lines must stay after the loop.
    for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        p.setColor(g, QPalette::Window, paper);
        p.setColor(g, QPalette::Base, paper);
        p.setColor(g, QPalette::AlternateBase, paper);
        p.setColor(g, QPalette::WindowText, ink);
        p.setColor(g, QPalette::Text, ink);
        p.setColor(g, QPalette::ButtonText, ink);
        p.setColor(g, QPalette::Button, paper);
        p.setColor(g, QPalette::Highlight, ink);
        p.setColor(g, QPalette::HighlightedText, white);
        p.setColor(g, QPalette::ToolTipBase, ink);
        p.setColor(g, QPalette::ToolTipText, white);
        p.setColor(g, QPalette::PlaceholderText, muted);
        p.setColor(g, QPalette::Mid, rule);
        p.setColor(g, QPalette::Dark, muted);
    }
    p.setColor(QPalette::Disabled, QPalette::WindowText, muted);
    p.setColor(QPalette::Disabled, QPalette::Text, muted);
    p.setColor(QPalette::Disabled, QPalette::ButtonText, muted);
    return p;
}

QString ZuvoTheme::styleSheet() const {
    QString s = QStringLiteral(R"(
QWidget#zuvoWindow, QStackedWidget, QScrollArea, QScrollArea > QWidget > QWidget { background: @paper; }
QScrollArea { border: none; }
QLabel { color: @ink; background: transparent; }
QLabel[tone="muted"] { color: @muted; }
QLabel[tone="accent"] { color: @accent; }
QDialog { background: @white; }
QWidget#topBar { background: @paper; }
QPushButton { font-size: 14px; font-weight: 500; border-radius: 2px; }
QPushButton[kind="filled"] { background: @ink; color: @white; border: none; padding: 0 18px; }
QPushButton[kind="filled"]:disabled { background: @rule; color: @muted; }
QPushButton[kind="filled"]:pressed { background: @black; }
QPushButton[kind="outlined"] { background: transparent; color: @ink; border: 1px solid @rule; padding: 14px 18px; }
/* Full-width buttons have a fixed height and centre their text: vertical padding would clip it. */
QPushButton[fixedHeight="true"] { padding-top: 0; padding-bottom: 0; }
QPushButton[kind="outlined"]:disabled { color: @muted; }
QPushButton[kind="text"] { background: transparent; color: @ink; border: none; padding: 6px 8px; }
QPushButton[kind="text"]:hover, QPushButton[kind="outlined"]:hover { background: @hover; }
QPushButton:focus { outline: none; }
QToolTip { background: @ink; color: @white; border: none; padding: 4px 6px; font-size: 13px; }
QScrollBar:vertical { background: transparent; width: 8px; margin: 0; }
QScrollBar::handle:vertical { background: @rule; min-height: 24px; border-radius: 2px; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }
QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }
)");
    QColor hover = rule; // the rule colour at 40 %
    // 40 % of 255 is 102.
    hover.setAlpha(102);
    // Plain text replacement, so no token may begin with the name of another: an "@inkSoft" would
    // have its first four characters replaced here and leave "Soft" behind the colour.
    s.replace(QLatin1String("@ink"), css(ink));
    s.replace(QLatin1String("@muted"), css(muted));
    s.replace(QLatin1String("@rule"), css(rule));
    s.replace(QLatin1String("@paper"), css(paper));
    s.replace(QLatin1String("@white"), css(white));
    s.replace(QLatin1String("@accent"), css(accent));
    s.replace(QLatin1String("@black"), css(black));
    s.replace(QLatin1String("@hover"), css(hover));
    return s;
}

void ZuvoTheme::apply(QApplication &app) const {
    app.setPalette(palette());
    app.setFont(font(TextRole::body));
    // The sheet holds colours already filled in, so a change to the theme's colours shows only
    // after another call to apply.
    app.setStyleSheet(styleSheet());
}

} // namespace zuvo
