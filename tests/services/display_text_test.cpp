// Peer text made printable: escapes, length cap, plain file names.
#include "app/text/display_text.h"
#include "protocol/peer_names.h"

#include <gtest/gtest.h>

#include <cctype>

using namespace zuvo;

namespace {

// One row for displayText with its default cap. The label does double duty: it describes the case
// and, with its punctuation replaced, becomes the name of the generated test. The expected text is
// compared whole, so an added or lost character fails the row.
struct EscapeCase {
    const char *label;
    QString text;
    QString shown;
};

// Makes a string of one UTF-16 unit. The table needs this for a lone surrogate such as 0xd800,
// which C++ does not let a literal name, and it keeps invisible controls readable as numbers.
QString u(char16_t c) { return QString(QChar(c)); }

const EscapeCase kEscapeCases[] = {
    {"plain text stays", QStringLiteral("Alice's phone"), QStringLiteral("Alice's phone")},
    {"empty", QString(), QString()},
    {"accents and emoji stay", QStringLiteral("Zoë 📷 Ελένη"), QStringLiteral("Zoë 📷 Ελένη")},
    {"escape sequence", QStringLiteral("a\x1b]0;owned\x07z"), QStringLiteral("a\\x1b]0;owned\\x07z")},
    {"clear screen", QStringLiteral("\x1b[2J\x1b[H"), QStringLiteral("\\x1b[2J\\x1b[H")},
    {"tab newline return", QStringLiteral("a\tb\nc\rd"), QStringLiteral("a\\tb\\nc\\rd")},
    {"nul and bell", QString(QChar(0)) + QStringLiteral("\a"), QStringLiteral("\\x00\\x07")},
    {"DEL", QStringLiteral("x\x7f"), QStringLiteral("x\\x7f")},
    {"C1 controls", u(0x80) + u(0x85) + u(0x9b) + u(0x9f), QStringLiteral("\\x80\\x85\\x9b\\x9f")},
    {"latin-1 letters after C1 stay", u(0xa0) + u(0xe9), u(0xa0) + u(0xe9)},
    {"right-to-left override", QStringLiteral("photo") + u(0x202e) + QStringLiteral("gpj.exe"),
     QStringLiteral("photo\\u202egpj.exe")},
    {"every bidi control",
     u(0x202a) + u(0x202b) + u(0x202c) + u(0x202d) + u(0x2066) + u(0x2067) + u(0x2068) + u(0x2069) + u(0x200e) +
         u(0x200f) + u(0x061c),
     QStringLiteral("\\u202a\\u202b\\u202c\\u202d\\u2066\\u2067\\u2068\\u2069\\u200e\\u200f\\u061c")},
    {"line and paragraph separators", u(0x2028) + u(0x2029), QStringLiteral("\\u2028\\u2029")},
    {"lone surrogate", QStringLiteral("a") + u(0xd800) + QStringLiteral("b"), QStringLiteral("a\\ud800b")},
    {"backslash doubled, so escapes are unambiguous", QStringLiteral("C:\\x1b"), QStringLiteral("C:\\\\x1b")},
    {"placeholders stay text", QStringLiteral("%1 %3 %%"), QStringLiteral("%1 %3 %%")},
};

class DisplayTextEscapes : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(DisplayTextEscapes, ShowsEscaped) { EXPECT_EQ(displayText(GetParam().text), GetParam().shown); }

// GoogleTest accepts only letters, digits and underscores in these names, so "right-to-left
// override" becomes right_to_left_override. Labels must still differ after that, since duplicate
// names are refused. The cast matters because isalnum is undefined for negative char values.
INSTANTIATE_TEST_SUITE_P(Table, DisplayTextEscapes, ::testing::ValuesIn(kEscapeCases), [](const auto &info) {
    std::string name;
    for (const char *p = info.param.label; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
});

// The cap counts UTF-16 units of the shown text, so an escape costs its written length and the
// ellipsis costs one.
struct CapCase {
    const char *label;
    QString text;
    qsizetype cap;
    QString shown;
};

const QString kEllipsis(QChar(0x2026));

// The escape row at cap 5: "abc" plus \x1b needs 3 + 4 = 7 units, so it is cut. One unit is kept
// for the ellipsis, the escape does not fit into what is left, and the result is four units long.
// The emoji is two units, so "abc" with it fills the cap exactly and only a further character
// forces a cut.
const CapCase kCapCases[] = {
    {"exactly the cap stays whole", QStringLiteral("abcde"), 5, QStringLiteral("abcde")},
    {"one over is cut with an ellipsis", QStringLiteral("abcdef"), 5, QStringLiteral("abcd") + kEllipsis},
    {"an escape is never split", QStringLiteral("abc\x1b"), 5, QStringLiteral("abc") + kEllipsis},
    {"escape as last character counts whole", QStringLiteral("a\x1b"), 5, QStringLiteral("a\\x1b")},
    {"a surrogate pair is never split", QStringLiteral("abc📷d"), 5, QStringLiteral("abc") + kEllipsis},
    {"a surrogate pair fits at the end", QStringLiteral("abc📷"), 5, QStringLiteral("abc📷")},
};

TEST(DisplayText, CapsLength) {
    for (const CapCase &c : kCapCases) EXPECT_EQ(displayText(c.text, c.cap), c.shown) << c.label;
}

TEST(DisplayText, LongNamesAreCutToTheDefaultCap) {
    const QString shown = displayText(QString(500, QLatin1Char('n')));
    // Each n takes one unit, so the cut text fills the cap exactly. With escapes a few units may
    // stay unused, which is why the check after it allows less.
    EXPECT_EQ(shown.size(), kNameDisplayCap);
    EXPECT_TRUE(shown.endsWith(kEllipsis));
    // A name of escapes stays within the cap too.
    EXPECT_LE(displayText(QString(500, QChar(0x1b))).size(), kNameDisplayCap);
}

TEST(CutText, BoundsWithoutEscaping) {
    // The override passes through raw: cutText bounds the length and nothing else, so its result
    // is not yet printable.
    EXPECT_EQ(cutText(QStringLiteral("a\u202eb"), 5), QStringLiteral("a\u202eb"));
    EXPECT_EQ(cutText(QStringLiteral("abcdefg"), 5), QStringLiteral("abcd") + kEllipsis);
    EXPECT_EQ(cutText(QStringLiteral("abc📷d"), 5), QStringLiteral("abc") + kEllipsis); // a pair is never split
    // Unescaped, each override counts as one unit, so even this huge input ends exactly at the
    // default cap.
    EXPECT_EQ(cutText(QString(4'000'000, QChar(0x202e))).size(), kNameDisplayCap);
}

// A message keeps its lines; everything else on a line is escaped as in a name.
TEST(DisplayLines, KeepsLineFeedsAndEscapesTheRest) {
    // A return vanishes only when a line feed follows it directly. Line feeds count towards the
    // cap: "abc\ndef" has 7 units, so at cap 5 the three letters and the line feed stay and the
    // ellipsis takes the fifth place.
    const struct {
        const char *label;
        QString text;
        qsizetype cap;
        QString shown;
    } cases[] = {
        {"plain lines stay", QStringLiteral("hi\nthere"), kMessageDisplayCap, QStringLiteral("hi\nthere")},
        {"a CRLF ends a line", QStringLiteral("a\r\nb\r\n"), kMessageDisplayCap, QStringLiteral("a\nb\n")},
        {"a lone return is escaped", QStringLiteral("a\rb"), kMessageDisplayCap, QStringLiteral("a\\rb")},
        {"a return at the very end is escaped", QStringLiteral("a\r"), kMessageDisplayCap, QStringLiteral("a\\r")},
        {"an override ends where its line does", QStringLiteral("x\u202Ey\nz"), kMessageDisplayCap,
         QStringLiteral("x\\u202ey\nz")},
        {"tab, escape, separator", QStringLiteral("\t\x1b[2J\u2028"), kMessageDisplayCap,
         QStringLiteral("\\t\\x1b[2J\\u2028")},
        {"empty lines stay", QStringLiteral("\n\n"), kMessageDisplayCap, QStringLiteral("\n\n")},
        {"cut with an ellipsis", QStringLiteral("abc\ndef"), 5, QStringLiteral("abc\n") + kEllipsis},
    };
    for (const auto &c : cases) EXPECT_EQ(displayLines(c.text, c.cap), c.shown) << c.label;
    // The largest text a browser may send, all escapes, stays within the cap.
    EXPECT_LE(displayLines(QString(65'536, QChar(0x202E))).size(), kMessageDisplayCap);
    // Each override grows to six units, giving 393216, and the exact size shows that nothing was
    // cut. Lowering kMessageDisplayCap below that breaks this line.
    EXPECT_EQ(displayLines(QString(65'536, QChar(0x202E))).size(), 65'536 * 6);
}

// File names are single path components that a file system can hold: 255 bytes of UTF-8.
TEST(PlainFileName, OneComponentOfAtMost255Bytes) {
    // The limit is on encoded bytes, so the number of characters alone cannot decide it. The empty
    // name, "..", a slash and a NUL are refused however short the name is.
    const struct {
        QString name;
        bool plain;
    } cases[] = {
        {QStringLiteral("a.jpg"), true},
        {QString(255, QLatin1Char('x')), true},
        {QString(256, QLatin1Char('x')), false},
        {QString(85, QChar(0x20AC)), true}, // 85 x 3 bytes
        {QString(86, QChar(0x20AC)), false}, // 258 bytes in 86 characters
        {QString(), false},
        {QStringLiteral(".."), false},
        {QStringLiteral("a/b"), false},
        {QStringLiteral("a") + QChar(u'\0'), false},
    };
    // A failure prints only the first 20 characters, and the size then tells the 255 and 256 rows
    // apart.
    for (const auto &c : cases)
        EXPECT_EQ(isPlainFileName(c.name), c.plain) << c.name.left(20).toStdString() << " " << c.name.size();
    // ADD_FAILURE marks the test failed if nothing is thrown. The whole message is compared, and
    // it gives the length of the refused name but not the name.
    try {
        requirePlainFileName(QString(300, QLatin1Char('x')));
        ADD_FAILURE() << "a 300-byte name passed";
    } catch (const std::exception &e) {
        EXPECT_STREQ(e.what(), "FormatException: refused file name longer than 255 bytes (300 characters)");
    }
}

} // namespace
