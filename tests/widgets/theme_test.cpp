/*
 * Checks the text formatters, the theme's fonts and colours, and its small widgets against known
 * results. The formatter tests walk tables of inputs and exact strings, so a change in rounding or
 * wording fails on the row it affects. The widget tests lay out a real window or paint into an
 * image, then read geometry and pixels back. QR codes are compared with the widget's own matrix
 * and also decoded by the external zbarimg program, which must be installed for that test to pass.
 * Each test builds its own objects, so their order does not matter.
 */
#include "app/text/formats.h"
#include "app/theme/hairline.h"
#include "app/theme/qr_code.h"
#include "app/theme/section_label.h"
#include "app/theme/text_label.h"
#include "app/theme/zuvo_theme.h"
#include "test_support.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <limits>

using namespace zuvo;

// Every figure written for people, in the form each place shows it.
TEST(Formats, BytesPercentagesFractionsAndAges) {
    // The same number reads differently in each style: 102400 is "100 KB" for a transfer but
    // "100.0 KiB" in the terminal, and -5 becomes "0 B" everywhere except the terminal, which
    // keeps the sign.
    struct BytesCase {
        qint64 bytes;
        ByteStyle style;
        const char *text;
    };
    constexpr qint64 kMax = std::numeric_limits<qint64>::max();
    // The unit is picked before the number is rounded, so a value just short of the next unit
    // keeps its own: 1048575 / 1024 = 1023.999, shown as "1024 KB". The number of decimals is
    // settled before rounding too: 104857599 bytes are 99.999999 MB, still below 100, hence "100.0
    // MB". TB is the largest unit, so the greatest qint64 gives 2^63 / 2^40 = 8388608 TB.
    const std::vector<BytesCase> bytes{
        // Transfers and offers: one decimal below 100.
        {-5, ByteStyle::transfer, "0 B"},
        {0, ByteStyle::transfer, "0 B"},
        {1, ByteStyle::transfer, "1.0 B"},
        {50, ByteStyle::transfer, "50.0 B"},
        {99, ByteStyle::transfer, "99.0 B"},
        {500, ByteStyle::transfer, "500 B"},
        {1023, ByteStyle::transfer, "1023 B"},
        {1024, ByteStyle::transfer, "1.0 KB"},
        {1536, ByteStyle::transfer, "1.5 KB"},
        {102400, ByteStyle::transfer, "100 KB"},
        {1048576, ByteStyle::transfer, "1.0 MB"},
        {104857599, ByteStyle::transfer, "100.0 MB"},
        {3 * 1048576, ByteStyle::transfer, "3.0 MB"},
        {1610612736, ByteStyle::transfer, "1.5 GB"},
        {qint64(1) << 40, ByteStyle::transfer, "1.0 TB"},
        {qint64(2048) << 40, ByteStyle::transfer, "2048 TB"},
        // Browse lists: one decimal below 10, none on bytes.
        {-5, ByteStyle::listing, "0 B"},
        {0, ByteStyle::listing, "0 B"},
        {1, ByteStyle::listing, "1 B"},
        {512, ByteStyle::listing, "512 B"},
        {1023, ByteStyle::listing, "1023 B"},
        {1024, ByteStyle::listing, "1.0 KB"},
        {1536, ByteStyle::listing, "1.5 KB"},
        {10179, ByteStyle::listing, "9.9 KB"},
        {10188, ByteStyle::listing, "9.9 KB"},
        {10189, ByteStyle::listing, "10.0 KB"} /* 9.95 KB rounds up to ten */,
        {10240, ByteStyle::listing, "10 KB"},
        {1048575, ByteStyle::listing, "1024 KB"},
        {1048576, ByteStyle::listing, "1.0 MB"},
        {5767168, ByteStyle::listing, "5.5 MB"},
        {1073741824, ByteStyle::listing, "1.0 GB"},
        {1099511627776, ByteStyle::listing, "1.0 TB"},
        {1125899906842624, ByteStyle::listing, "1024 TB"},
        {kMax, ByteStyle::listing, "8388608 TB"},
        // zuvo-cli: binary unit names, one decimal above bytes.
        {-5, ByteStyle::terminal, "-5 B"},
        {0, ByteStyle::terminal, "0 B"},
        {512, ByteStyle::terminal, "512 B"},
        {1023, ByteStyle::terminal, "1023 B"},
        {1024, ByteStyle::terminal, "1.0 KiB"},
        {1536, ByteStyle::terminal, "1.5 KiB"},
        {102400, ByteStyle::terminal, "100.0 KiB"},
        {1572864, ByteStyle::terminal, "1.5 MiB"},
        {104857599, ByteStyle::terminal, "100.0 MiB"},
        {qint64(1) << 40, ByteStyle::terminal, "1.0 TiB"},
        {qint64(2048) << 40, ByteStyle::terminal, "2048.0 TiB"},
    };
    for (const BytesCase &c : bytes)
        EXPECT_EQ(formatBytes(c.bytes, c.style), QString::fromLatin1(c.text)) << c.bytes << " " << int(c.style);
    // Leaving the style out means transfer. One byte tells it from the other styles, which show no
    // decimal on bytes: "1.0 B" against "1 B".
    EXPECT_EQ(formatBytes(1), formatBytes(1, ByteStyle::transfer));

    struct PercentCase {
        qint64 part, whole;
        PercentRounding rounding;
        int percent;
    };
    const auto nearest = PercentRounding::nearest, down = PercentRounding::down;
    // A whole of zero or less gives 0 in both modes. 125 of 1000 is 12.5 and goes up to 13, while
    // 199 of 200 is 99.5 and stays at 99 when rounding down. In the last row both numbers become
    // 2^63 once converted to double, so their quotient is exactly 1 and even rounding down gives
    // 100.
    const std::vector<PercentCase> percents{
        // Transfer screens: halves up, within 0..100.
        {-1000, 1000, nearest, 0},
        {0, 1000, nearest, 0},
        {4, 1000, nearest, 0},
        {5, 1000, nearest, 1},
        {125, 1000, nearest, 13},
        {500, 1000, nearest, 50},
        {995, 1000, nearest, 100},
        {1000, 1000, nearest, 100},
        {7000, 1000, nearest, 100},
        {5, 0, nearest, 0},
        {5, -1, nearest, 0},
        {2, 3, nearest, 67},
        // Browse downloads: rounded down, within 0..100.
        {0, 0, down, 0},
        {10, 0, down, 0},
        {10, -1, down, 0},
        {0, 200, down, 0},
        {50, 200, down, 25},
        {199, 200, down, 99},
        {200, 200, down, 100},
        {201, 200, down, 100},
        {-5, 200, down, 0},
        {370, 1000, down, 37},
        {1, 3, down, 33},
        {2, 3, down, 66},
        {kMax - 1, kMax, down, 100},
    };
    for (const PercentCase &c : percents)
        EXPECT_EQ(percentOf(c.part, c.whole, c.rounding), c.percent)
            << c.part << "/" << c.whole << " " << int(c.rounding);
    // Two thirds shows which rounding is the default, since it gives 67 to the nearest and 66
    // rounded down.
    EXPECT_EQ(percentOf(2, 3), percentOf(2, 3, nearest));

    struct FractionCase {
        qint64 part, whole;
        double fraction;
    };
    // The fraction is held within 0 to 1, and a whole of 0 gives 0 instead of an infinite result.
    const std::vector<FractionCase> fractions{{5, 0, 0}, {-3, 10, 0}, {15, 10, 1}, {1, 4, 0.25}};
    for (const FractionCase &c : fractions)
        EXPECT_DOUBLE_EQ(fractionOf(c.part, c.whole), c.fraction) << c.part << "/" << c.whole;

    // A fixed clock is passed to relativeAge, so the results do not depend on when the test runs.
    // Noon leaves room for a daylight saving change: taking off ten times 24 hours may land an
    // hour early or late, but still on 5 March.
    const QDateTime now(QDate(2026, 3, 15), QTime(12, 0), QTimeZone::systemTimeZone());
    const qint64 n = now.toMSecsSinceEpoch();
    const qint64 s = 1000, m = 60 * s, h = 60 * m, d = 24 * h;
    // Expected dates are worked out in the machine's own time zone, so the rows hold wherever the
    // test runs.
    const auto localDate = [](qint64 ms) {
        return QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().date().toString(QStringLiteral("yyyy-MM-dd"));
    };
    struct AgeCase {
        qint64 millis;
        QString text;
    };
    // Ages are cut down to whole units: 90 minutes is "1h" and 26 hours is "1d". Days are used
    // until one millisecond short of eight days, and from exactly eight the local date is shown.
    // Zero and negative times give no text, while 1 ms already counts as a real date. The smallest
    // qint64 has to be caught before it is subtracted from now, because that difference would
    // overflow. Times in the future read "now".
    const std::vector<AgeCase> ages{
        {0, ""},
        {-1, ""},
        {std::numeric_limits<qint64>::min(), ""},
        {n, "now"},
        {n - 30 * s, "now"},
        {n - 59 * s, "now"},
        {n + 5 * d, "now"},
        {kMax, "now"},
        {n - m, "1m"},
        {n - 59 * m, "59m"},
        {n - 90 * m, "1h"},
        {n - 23 * h - 59 * m, "23h"},
        {n - 26 * h, "1d"},
        {n - 7 * d, "7d"},
        {n - 8 * d + 1, "7d"},
        {n - 8 * d, localDate(n - 8 * d)},
        {n - 10 * d, localDate(n - 10 * d)},
        {n - 10 * d, "2026-03-05"},
        {1, localDate(1)},
        {QDateTime(QDate(2024, 3, 7), QTime(9, 5)).toMSecsSinceEpoch(), "2024-03-07"},
    };
    for (const AgeCase &c : ages) EXPECT_EQ(relativeAge(c.millis, now), c.text) << c.millis;
}

// Speed and time left as the transfer screens show them, and the smoothing behind them.
TEST(Formats, SpeedAndTimeLeft) {
    // A negative rate means unknown and gives no text, unlike a real 0. 999.6 gets no decimal,
    // being over 100, and rounds to 1000, which stays in B/s because the next unit starts at 1024.
    const std::vector<std::pair<double, const char *>> speeds{{-1, ""},
                                                              {0, "0 B/s"},
                                                              {999.6, "1000 B/s"},
                                                              {2.5 * 1024 * 1024, "2.5 MB/s"},
                                                              {120.0 * 1024 * 1024, "120 MB/s"}};
    for (const auto &[rate, text] : speeds) EXPECT_EQ(formatSpeed(rate), text) << rate;
    struct Left {
        qint64 bytes;
        double rate;
        const char *text;
    };
    // The seconds left are bytes divided by rate. Without a positive rate there is no estimate,
    // and the shortest one shown is 1 s, even for 0 bytes. From 60 s on, minutes round up, so 6100
    // bytes at 100 per second is 61 s and reads "2 min left". An estimate of 100 hours is left
    // blank.
    const std::vector<Left> lefts{
        {100, 0, ""},
        {100, -1, ""},
        {0, 100, "1 s left"},
        {100, 1000, "1 s left"},
        {4500, 100, "45 s left"},
        {6000, 100, "1 min left"},
        {6100, 100, "2 min left"},
        {3600 * 100, 100, "1 h 00 min left"},
        {(2 * 3600 + 5 * 60) * 100LL, 100, "2 h 05 min left"},
        {100 * 3600 * 100LL, 100, ""},
    };
    for (const Left &l : lefts) EXPECT_EQ(formatTimeLeft(l.bytes, l.rate), l.text) << l.bytes << " at " << l.rate;

    // Samples are a time in milliseconds and the total bytes so far, not the bytes since the last
    // sample. A negative result means no rate is known yet, which formatSpeed turns into empty
    // text.
    RateMeter meter;
    EXPECT_LT(meter.bytesPerSecond(), 0);
    meter.add(0, 0);
    meter.add(100, 1000);
    EXPECT_LT(meter.bytesPerSecond(), 0) << "under 200 ms tells nothing yet";
    meter.add(1000, 10'000);
    EXPECT_DOUBLE_EQ(meter.bytesPerSecond(), 10'000);
    // Over the last five seconds only: a fast start no longer counts once it is past.
    for (qint64 t = 2000; t <= 10'000; t += 1000) meter.add(t, 10'000 + (t - 1000));
    // At 10,000 ms the total is 19,000 bytes and five seconds earlier it was 14,000, so the rate
    // is 5000 / 5 = 1000. Averaged from the start it would be 1900.
    EXPECT_NEAR(meter.bytesPerSecond(), 1000, 1);
    // The total falls from 19,000 to 5, which cannot be progress in the same run, so the earlier
    // samples are dropped and a single sample gives no rate.
    meter.add(11'000, 5); // a new run starts again
    EXPECT_LT(meter.bytesPerSecond(), 0);
}

// A file's kind in words, never its media type's name.
TEST(Formats, FileKindInWords) {
    // A missing or unknown type falls back to "File", so the raw type name is not shown.
    const struct {
        std::optional<QString> mime;
        QString text;
    } kinds[] = {
        {QStringLiteral("image/jpeg"), "JPEG image"},
        {QStringLiteral("application/pdf"), "PDF document"},
        {std::nullopt, "File"},
        {QStringLiteral("no/such-type"), "File"},
        {QString(), "File"},
    };
    for (const auto &k : kinds) EXPECT_EQ(fileKindText(k.mime), k.text) << k.mime.value_or("none").toStdString();
}

// A role's font and colour are looked up by separate calls, so each row checks both. The palette
// and the style sheet must then carry the same colours, as widgets can be painted from either.
TEST(Theme, TextRolesHaveTheirSizesWeightsAndColours) {
    const ZuvoTheme t = ZuvoTheme::light();
    // A few fixed points of the scale: the largest, a heading, muted body text and the smallest.
    struct Row {
        TextRole role;
        int px;
        QFont::Weight weight;
        QColor colour;
    };
    const std::vector<Row> rows{
        {TextRole::wordmark, 28, QFont::Normal, t.ink},
        {TextRole::title, 17, QFont::Medium, t.ink},
        {TextRole::mutedBody, 15, QFont::Normal, t.muted},
        {TextRole::sectionLabel, 11, QFont::Medium, t.muted},
    };
    for (const Row &r : rows) {
        const QFont f = t.font(r.role);
        // pixelSize() returns -1 for a font sized in points, so this also requires the theme to
        // set its sizes in pixels.
        EXPECT_EQ(f.pixelSize(), r.px);
        EXPECT_EQ(f.weight(), r.weight);
        EXPECT_EQ(t.colour(r.role), r.colour);
    }
    // Letter spacing is kept in 1/64 pixel steps.
    EXPECT_NEAR(t.font(TextRole::sectionLabel).letterSpacing(), 0.8, 1.0 / 64);
    // -0.2 * 64 = -12.8 is not a whole step, so the stored value is slightly off, for example
    // -13/64 = -0.203. The tolerance is one step.
    EXPECT_NEAR(t.font(TextRole::wordmark).letterSpacing(), -0.2, 1.0 / 64);
    EXPECT_EQ(t.ink, QColor("#1A1A1A"));
    EXPECT_EQ(t.muted, QColor("#6B6B6B"));
    EXPECT_EQ(t.rule, QColor("#DDDAD3"));
    EXPECT_EQ(t.paper, QColor("#F4F2EE"));
    EXPECT_EQ(t.accent, QColor("#D63A1F"));
    EXPECT_EQ(t.black, QColor("#000000"));
    EXPECT_EQ(t.palette().color(QPalette::Window), t.paper);
    // Style sheets write palette colours as hex, or as rgba when not opaque.
    EXPECT_EQ(ZuvoTheme::css(t.ink), "#1A1A1A");
    // #DDDAD3 is 221, 218, 211 in decimal, and an alpha of 102 is 40 percent of 255.
    QColor hover = t.rule;
    hover.setAlpha(102);
    EXPECT_EQ(ZuvoTheme::css(hover), "rgba(221, 218, 211, 102)");
    EXPECT_TRUE(t.styleSheet().contains("background: rgba(221, 218, 211, 102)"));
    EXPECT_FALSE(t.styleSheet().contains(QLatin1Char('@')));
}

// Counters must not shift while they change: every digit of the figures and small styles has one
// width, whether through the "tnum" feature or a default typeface with tabular digits.
TEST(Theme, FiguresAndSmallStylesDrawTabularDigits) {
    const ZuvoTheme t = ZuvoTheme::light();
    for (TextRole role : {TextRole::figures, TextRole::small}) {
        const QFontMetricsF fm(t.font(role));
        const qreal zero = fm.horizontalAdvance(QStringLiteral("0"));
        for (char d = '1'; d <= '9'; ++d) EXPECT_DOUBLE_EQ(fm.horizontalAdvance(QString(QChar(d))), zero) << d;
        // Whole strings also catch what single digits cannot, such as kerning between two
        // neighbouring ones.
        EXPECT_DOUBLE_EQ(fm.horizontalAdvance(QStringLiteral("11.1 MB / 11.1 MB   11%")),
                         fm.horizontalAdvance(QStringLiteral("88.8 MB / 88.8 MB   88%")));
    }
}

// The capitals are in the text itself. Capitalisation set on the font would leave text() as it was
// given.
TEST(Theme, SectionLabelIsUpperCasedPlainText) {
    SectionLabel label("Saved to");
    EXPECT_EQ(label.text(), "SAVED TO");
    EXPECT_EQ(label.textFormat(), Qt::PlainText);
}

TEST(Theme, HairlineLeavesItsIndentEmptyAndReachesTheRightEdge) {
    const ZuvoTheme t = ZuvoTheme::light();
    // With 0 the line must cover the full width; with 40, pixels 0 to 39 stay clear and 40 to 199
    // are painted.
    for (int indent : {0, 40}) {
        QWidget host;
        host.setAttribute(Qt::WA_NoSystemBackground);
        host.resize(200, 1);
        // The line is declared after its parent so that it is destroyed first and detaches itself.
        // In the other order the host would try to delete an object that lives on the stack.
        Hairline line(indent, &host);
        line.setGeometry(0, 0, 200, 1);
        QImage image(200, 1, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        // Empty flags leave out the window background and child widgets that render() draws by
        // default. Only the line's own painting reaches the image, and untouched pixels keep alpha
        // 0.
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
    // A label left to detect its format could take this for rich text, hence the plain text check
    // below.
    const QString markup =
        QStringLiteral("<b>bold</b><img src=x><a href=\"y\">link</a>") + QString(300, QLatin1Char('m'));
    for (const QString &text : {longName, markup}) {
        for (int lines : {1, 2}) {
            QWidget window;
            // The window owns the layout and the label, so both are freed when it goes out of
            // scope at the end of each round.
            auto *layout = new QVBoxLayout(&window);
            auto *label = new TextLabel(text, TextRole::title, &window, lines);
            layout->addWidget(label);
            window.resize(400, 200);
            window.show();
            // The text is cut to the label's width, so the pending layout and resize events must
            // be handled before anything is measured.
            QApplication::processEvents();
            // A layout's minimum size can force its window wider, so the long text must not reach
            // either size hint.
            EXPECT_LE(window.minimumSizeHint().width(), 400);
            EXPECT_LE(window.sizeHint().width(), 400);
            EXPECT_EQ(window.width(), 400);
            EXPECT_EQ(label->textFormat(), Qt::PlainText);
            EXPECT_EQ(label->fullText(), text);
            EXPECT_TRUE(label->text().endsWith(QChar(0x2026))) << label->text().toStdString();
            EXPECT_LE(label->text().count(QLatin1Char('\n')), lines - 1);
            // Lines are separated by a newline inside text(), so only the first one is measured
            // here.
            EXPECT_LE(QFontMetrics(label->font()).horizontalAdvance(label->text().section('\n', 0, 0)),
                      label->contentsRect().width());
        }
    }
}

namespace {

// What zbarimg reads in a PNG: the texts of the codes it found, or "<zbarimg: ...>".
QString decodeQr(const QString &png) {
    QProcess zbar;
    // --raw leaves out the code type in front of each text, and -q drops the summary.
    zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), png});
    // waitForFinished also returns false if the program could not be started. The text returned
    // then differs from the expected one, so the comparison fails with a readable reason.
    if (!zbar.waitForFinished(30'000) || zbar.exitCode() != 0)
        return QStringLiteral("<zbarimg: exit %1 %2>").arg(zbar.exitCode()).arg(zbar.readAllStandardError());
    QString out = QString::fromUtf8(zbar.readAllStandardOutput());
    // Only the final newline goes; with several codes found, the ones between them remain and the
    // comparison fails.
    if (out.endsWith(QLatin1Char('\n'))) out.chop(1);
    return out;
}

} // namespace

// Drawn at any size, the code reads back as its text; every pixel is ink or paper, the modules
// are whole pixels and the quiet zone is 4 modules of paper.
TEST(Theme, QrCodeReadsBackAsItsTextAtAnySize) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const ZuvoTheme t = ZuvoTheme::light();
    const QString texts[] = {
        QStringLiteral("zuvo"),
        QStringLiteral("http://10.231.9.10:53318/AbCdEfGhIjKlMnOpQrSt_-/#"
                       "0123456789abcdefghijklmnopqrstuvwxyzABCDE-_"),
    };
    int n = 0;
    for (const QString &text : texts) {
        // The sizes are not chosen to fit the modules, so the code has to centre itself and leave
        // a margin.
        for (int side : {180, 263, 400}) {
            SCOPED_TRACE(text.toStdString() + " at " + std::to_string(side));
            QrCode code(text);
            ASSERT_GT(code.modules(), 0);
            code.resize(side, side);
            // grab() draws in device pixels, so the coordinates below match the widget's only at a
            // device pixel ratio of 1.
            const QImage image = code.grab().toImage().convertToFormat(QImage::Format_RGB32);
            const int total = code.modules() + 2 * QrCode::kQuietModules;
            // Whole division gives the largest module that fits, and the leftover pixels are split
            // between both sides. For a 21-module code at 180, total is 21 + 8 = 29, a module is 6
            // pixels, 174 are used and drawing starts at 3.
            const int module = side / total;
            ASSERT_GE(module, 1);
            const int start = (side - module * total) / 2;
            for (int y = 0; y < side; y += 3)
                for (int x = 0; x < side; x += 3)
                    ASSERT_TRUE(QColor(image.pixel(x, y)) == t.paper || QColor(image.pixel(x, y)) == t.ink)
                        << x << "," << y;
            // The quiet zone's band along the top, then each module's centre as the matrix says.
            for (int x = start; x < start + module * total; ++x)
                for (int y = start; y < start + module * QrCode::kQuietModules; ++y)
                    ASSERT_EQ(QColor(image.pixel(x, y)), t.paper) << x << "," << y;
            const int origin = start + module * QrCode::kQuietModules;
            for (int my = 0; my < code.modules(); ++my)
                for (int mx = 0; mx < code.modules(); ++mx) {
                    // A module's corners and centre: whole modules on whole pixels.
                    for (auto [dx, dy] : {std::pair{0, 0}, {module - 1, module - 1}, {module / 2, module / 2}}) {
                        // Column comes before row here and in isDark. This ties the picture to the
                        // matrix, and decoding the saved file then ties it to the text.
                        const QColor c(image.pixel(origin + mx * module + dx, origin + my * module + dy));
                        ASSERT_EQ(c, code.isDark(mx, my) ? t.ink : t.paper) << mx << "," << my;
                    }
                }
            // The counter gives each picture its own name, so no round overwrites or reads
            // another's file.
            const QString png = dir.filePath(QStringLiteral("qr%1.png").arg(n++));
            ASSERT_TRUE(image.save(png));
            EXPECT_EQ(decodeQr(png), text);
        }
    }
}

// Nothing to draw for no text, or for more than a QR code holds (2331 bytes at level M).
TEST(Theme, QrCodeOfNothingOrTooMuchDrawsNothing) {
    // Lower-case letters matter: they are outside the QR alphanumeric set, so they take a full
    // byte each and the byte limit applies. Upper-case ones could be packed more tightly and still
    // fit.
    for (const QString &text : {QString(), QString(2332, QLatin1Char('a'))}) {
        QrCode code(text);
        EXPECT_EQ(code.modules(), 0);
        EXPECT_EQ(code.sizeHint(), QSize(0, 0));
    }
    // Exactly at the limit the code must still be made. Clearing the text afterwards must also
    // discard the old matrix, not just leave a new widget empty.
    QrCode code(QString(2331, QLatin1Char('a')));
    EXPECT_GT(code.modules(), 0);
    code.setText(QString());
    EXPECT_EQ(code.modules(), 0);
}
