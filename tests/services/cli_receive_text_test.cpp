// The CLI's offer line, prompt and --accept-from check: one line of printable text whatever the peer sent.
#include "cli/receive.h"
#include "protocol/batch.h"
#include "app/text/display_text.h"
#include "protocol/identity.h"
#include "protocol/peer_names.h"

#include <gtest/gtest.h>

using namespace zuvo;

namespace {

QString u(char16_t c) { return QString(QChar(c)); }
const QString kEllipsis(QChar(0x2026));

// A name that tries everything at once: it must come out as one line of printable text.
QString hostileName() {
    // Escape sequences, tabs and line breaks check the escaping, %3 and %1 check that a name is
    // not read as a format string, U+202E would reverse the text shown after it, and 500 letters
    // push the name past the display cap.
    return QStringLiteral("\x1b]0;pwned\x07\x1b[2J%3 %1\tfake\tcolumns\nsaved /etc/passwd\r") + u(0x202e) +
           QStringLiteral("gpj.exe") + QString(500, QLatin1Char('A'));
}

// Rejects the C0 controls, DEL up to 0x9f, the right-to-left override and the line separator, the
// characters that could move the cursor, reorder the text or break the line. Printable non-ASCII
// such as the ellipsis passes.
bool printable(const QString &line) {
    for (QChar c : line) {
        const char16_t v = c.unicode();
        if (v < 0x20 || (v >= 0x7f && v <= 0x9f)) return false;
        if (v == 0x202e || v == 0x2028) return false;
    }
    return true;
}

TEST(ReceiveText, OfferLineAndPromptRestateAHostileOffer) {
    // The same hostile text is both the sender's name and the first file's name, so both places in
    // the line are tested. The sizes add up to 1000 + 1048576 = 1049576 bytes, shown as 1.0 MiB.
    const BatchManifest manifest(
        QStringLiteral("b1"), {BatchFileEntry(hostileName(), 1000), BatchFileEntry(QStringLiteral("b.txt"), 1048576)},
        hostileName());
    const IncomingRequest request(manifest, QStringLiteral("0a1b2c3d"));

    const QString line = cli::offerLine(request);
    EXPECT_TRUE(printable(line)) << line.toStdString();
    EXPECT_TRUE(line.startsWith(QStringLiteral("offer from \\x1b]0;pwned\\x07\\x1b[2J%3 %1\\tfake\\tcolumns\\nsaved")));
    // The placeholders inside the name did not take the values meant for the count and size.
    EXPECT_NE(line.indexOf(QStringLiteral("%3 %1")), -1);
    EXPECT_NE(line.indexOf(QStringLiteral(" (0a1b2c3d): 2 file(s), 1.0 MiB, first \\x1b]0;pwned")), -1)
        << line.toStdString();
    // The line holds two names, each cut at the cap. The 80 covers the fixed words, the
    // fingerprint, the count and the size.
    EXPECT_LE(line.size(), 2 * kNameDisplayCap + 80);

    const QString prompt = cli::acceptPrompt(request);
    EXPECT_TRUE(printable(prompt)) << prompt.toStdString();
    EXPECT_TRUE(prompt.startsWith(QStringLiteral("Accept 2 file(s), 1.0 MiB, from \\x1b]0;pwned")));
    // The name is cut before the fingerprint and the question are added, so a long name cannot
    // push either of them out of the prompt.
    EXPECT_TRUE(prompt.endsWith(kEllipsis + QStringLiteral(" (0a1b2c3d)? [y/N] "))) << prompt.toStdString();
}

TEST(ReceiveText, PlainOffer) {
    const BatchManifest manifest(QStringLiteral("b1"), {BatchFileEntry(QStringLiteral("cat.jpg"), 10)},
                                 QStringLiteral("Mac"));
    const IncomingRequest request(manifest, QStringLiteral("0a1b2c3d"));
    EXPECT_EQ(cli::offerLine(request), QStringLiteral("offer from Mac (0a1b2c3d): 1 file(s), 10 B, first cat.jpg"));
    EXPECT_EQ(cli::acceptPrompt(request), QStringLiteral("Accept 1 file(s), 10 B, from Mac (0a1b2c3d)? [y/N] "));
}

TEST(AcceptFrom, TakesOnlyTheFullFingerprint) {
    const QString full = fullFingerprint(QByteArray(32, '\0'));
    EXPECT_EQ(full, QStringLiteral("66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925"));
    // The short fingerprint is the start of the full one, which is why the refusal below can use
    // the first eight digits.
    EXPECT_TRUE(full.startsWith(LocalIdentity::fingerprintOf(QByteArray(32, '\0'))));

    // An empty result means the value is accepted. Capitals pass too.
    EXPECT_EQ(cli::acceptFromProblem(full), QString());
    EXPECT_EQ(cli::acceptFromProblem(full.toUpper()), QString());

    const QString shortOne = cli::acceptFromProblem(QStringLiteral("66687aad"));
    EXPECT_NE(shortOne.indexOf(QStringLiteral("64 hexadecimal digits")), -1) << shortOne.toStdString();
    EXPECT_NE(shortOne.indexOf(QStringLiteral("can forge")), -1) << shortOne.toStdString();
    EXPECT_NE(shortOne.indexOf(QStringLiteral("zuvo-cli id")), -1) << shortOne.toStdString();

    // Lengths 0, 63 and 65 fail on size. The next three have 64 characters and fail on one of
    // them; the fullwidth digit would pass a check that takes Unicode digits.
    const QString refused[] = {
        QString(),
        full.left(63),
        full + QStringLiteral("0"),
        full.left(63) + QStringLiteral("g"),
        QStringLiteral(" ") + full.left(63),
        full.left(63) + QChar(0xff10), // a fullwidth digit
        QStringLiteral("66687aad\x1b[2J"),
    };
    for (const QString &value : refused) {
        const QString problem = cli::acceptFromProblem(value);
        EXPECT_FALSE(problem.isEmpty()) << value.toStdString();
        // The last value carries an escape sequence, so a message that repeats the input must
        // escape it.
        EXPECT_TRUE(printable(problem)) << problem.toStdString();
    }
}

} // namespace
