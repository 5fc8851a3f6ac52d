/*
 * Pins down how sizes and percentages are written and how the theme's text and lines look. The
 * number tests compare plain function results with tables; the others build a light theme or real
 * widgets and measure fonts, rendered pixels or layout sizes. The widget tests need the
 * QApplication that the test entry point creates.
 */
#include "app/theme/display_pieces.h"
#include "app/theme/orun_theme.h"
#include "test_support.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QImage>
#include <QVBoxLayout>
#include <gtest/gtest.h>

using namespace zuvo;

// One decimal is shown below 100 and none from 100 on, and bytes turn into KB at 1024. 104857599
// is one byte short of 100 MB: it still counts as below 100, so it keeps its decimal and rounds to
// "100.0 MB". Negative sizes read as zero, and TB is the last unit, hence "2048 TB".
TEST(HumanBytes, FormatsTransferSizes) {
    const std::vector<std::pair<qint64, QString>> cases{
        {-5, "0 B"},           {0, "0 B"},           {1, "1.0 B"},           {50, "50.0 B"},
        {99, "99.0 B"},        {500, "500 B"},       {1023, "1023 B"},       {1024, "1.0 KB"},
        {1536, "1.5 KB"},      {102400, "100 KB"},   {1048576, "1.0 MB"},    {104857599, "100.0 MB"},
        {3 * 1048576, "3.0 MB"}, {1610612736, "1.5 GB"}, {qint64(1) << 40, "1.0 TB"},
        {qint64(2048) << 40, "2048 TB"},
    };
    for (const auto &[bytes, text] : cases) EXPECT_EQ(_humanBytes(bytes), text) << bytes;
}

// 0.125 is 12.5 percent and must give 13, where rounding halves to even would give 12. Fractions
// outside 0 to 1 are held at 0 and 100.
TEST(HumanBytes, PercentRoundsHalvesUpAndClamps) {
    const std::vector<std::pair<double, int>> cases{{-1, 0}, {0, 0}, {0.004, 0}, {0.005, 1}, {0.125, 13},
                                                    {0.5, 50}, {0.995, 100}, {1, 100}, {7, 100}};
    for (const auto &[fraction, percent] : cases) EXPECT_EQ(_percentOf(fraction), percent) << fraction;
    // An empty total gives 0 instead of a division by zero.
    EXPECT_EQ(_fractionOf(5, 0), 0);
    EXPECT_EQ(_fractionOf(-3, 10), 0);
    EXPECT_EQ(_fractionOf(15, 10), 1);
    EXPECT_DOUBLE_EQ(_fractionOf(1, 4), 0.25);
}

TEST(Theme, TextRolesHaveTheirSizesWeightsAndColours) {
    const OrunTheme t = OrunTheme::light();
    // A few fixed points of the scale: the largest, a heading, muted body text and the smallest.
    struct Row { TextRole role; int px; QFont::Weight weight; QColor colour; };
    const std::vector<Row> rows{
        {TextRole::wordmark, 28, QFont::Normal, t.ink},
        {TextRole::title, 17, QFont::Medium, t.ink},
        {TextRole::mutedBody, 15, QFont::Normal, t.muted},
        {TextRole::sectionLabel, 11, QFont::Medium, t.muted},
    };
    for (const Row &r : rows) {
        const QFont f = t.font(r.role);
        EXPECT_EQ(f.pixelSize(), r.px);
        EXPECT_EQ(f.weight(), r.weight);
        EXPECT_EQ(t.colour(r.role), r.colour);
    }
    // Letter spacing is kept in 1/64 pixel steps.
    EXPECT_NEAR(t.font(TextRole::sectionLabel).letterSpacing(), 0.8, 1.0 / 64);
    // The nearest steps to the two wanted spacings are 51/64 = 0.797 and -13/64 = -0.203, both
    // well within the tolerance of 1/64 = 0.016.
    EXPECT_NEAR(t.font(TextRole::wordmark).letterSpacing(), -0.2, 1.0 / 64);
    EXPECT_EQ(t.ink, QColor("#1A1A1A"));
    EXPECT_EQ(t.muted, QColor("#6B6B6B"));
    EXPECT_EQ(t.rule, QColor("#DDDAD3"));
    EXPECT_EQ(t.paper, QColor("#F4F2EE"));
    EXPECT_EQ(t.accent, QColor("#D63A1F"));
    // Widgets that paint the standard window background get the paper colour from here.
    EXPECT_EQ(t.palette().color(QPalette::Window), t.paper);
}

// Counters must not shift while they change: every digit of the figures and small styles has one
// width, whether through the "tnum" feature or a default typeface with tabular digits.
TEST(Theme, FiguresAndSmallStylesDrawTabularDigits) {
    const OrunTheme t = OrunTheme::light();
    for (TextRole role : {TextRole::figures, TextRole::small}) {
        const QFontMetricsF fm(t.font(role));
        const qreal zero = fm.horizontalAdvance(QStringLiteral("0"));
        // Measured as fractions of a pixel, since a whole-pixel width could hide a small
        // difference between digits.
        for (char d = '1'; d <= '9'; ++d) EXPECT_DOUBLE_EQ(fm.horizontalAdvance(QString(QChar(d))), zero) << d;
        // The two strings differ only in their digits, so equal widths show that a whole progress
        // line stays put while it counts.
        EXPECT_DOUBLE_EQ(fm.horizontalAdvance(QStringLiteral("11.1 MB / 11.1 MB   11%")),
                         fm.horizontalAdvance(QStringLiteral("88.8 MB / 88.8 MB   88%")));
    }
}

TEST(Theme, SectionLabelIsUpperCasedPlainText) {
    SectionLabel label("Saved to");
    EXPECT_EQ(label.text(), "SAVED TO");
    EXPECT_EQ(label.textFormat(), Qt::PlainText);
}

// With an indent of 40, pixels 0 to 39 must stay transparent and 40 to 199 must have the rule
// colour; with 0 the line fills the full width.
TEST(Theme, HairlineLeavesItsIndentEmptyAndReachesTheRightEdge) {
    const OrunTheme t = OrunTheme::light();
    for (int indent : {0, 40}) {
        QWidget host;
        host.setAttribute(Qt::WA_NoSystemBackground);
        host.resize(200, 1);
        Hairline line(indent, &host);
        line.setGeometry(0, 0, 200, 1);
        QImage image(200, 1, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        // The default flags would also draw the window background and fill the indent. With no
        // flags, only what the line itself paints reaches the transparent image.
        line.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
        for (int x = 0; x < 200; ++x) {
            if (x < indent)
                EXPECT_EQ(qAlpha(image.pixel(x, 0)), 0) << indent << " x=" << x;
            else
                EXPECT_EQ(QColor(image.pixel(x, 0)), t.rule) << indent << " x=" << x;
        }
    }
}

// A 500-character name without spaces, or with markup, stays plain, elided, inside its window.
TEST(Theme, OneLinePeerTextNeverWidensItsWindow) {
    const QString longName(500, QLatin1Char('W'));
    // Qt's automatic text format would take this for rich text and render the tags, so it shows
    // whether the label is forced to plain text.
    const QString markup = QStringLiteral("<b>bold</b><img src=x><a href=\"y\">link</a>") + QString(300, QLatin1Char('m'));
    for (const QString &text : {longName, markup}) {
        for (int lines : {1, 2}) {
            QWidget window;
            auto *layout = new QVBoxLayout(&window);
            auto *label = new TextLabel(text, TextRole::title, &window, lines);
            layout->addWidget(label);
            window.resize(400, 200);
            window.show();
            // Lets the layout give the label its real width, on which the place of the cut
            // depends.
            QApplication::processEvents();
            // A label that asked for room for its whole text would push this hint, and with it the
            // window, past 400 pixels.
            EXPECT_LE(window.minimumSizeHint().width(), 400);
            EXPECT_LE(window.sizeHint().width(), 400);
            EXPECT_EQ(window.width(), 400);
            EXPECT_EQ(label->textFormat(), Qt::PlainText);
            // The cut affects only what is shown: the label still holds the whole text.
            EXPECT_EQ(label->fullText(), text);
            // U+2026 is the single-character ellipsis.
            EXPECT_TRUE(label->text().endsWith(QChar(0x2026))) << label->text().toStdString();
            // One line allows no line break and two lines allow at most one.
            EXPECT_LE(label->text().count(QLatin1Char('\n')), lines - 1);
            // Checks the first shown line, which must fit between the label's margins.
            EXPECT_LE(QFontMetrics(label->font()).horizontalAdvance(label->text().section('\n', 0, 0)),
                      label->contentsRect().width());
        }
    }
}
