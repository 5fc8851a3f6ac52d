#include "app/text/display_text.h"

#include <QStringList>
#include <QUrl>

#include <algorithm>

namespace zuvo {

namespace {

bool isBidiControl(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

QString hex(char32_t c, int digits) { return QString::number(quint32(c), 16).rightJustified(digits, QLatin1Char('0')); }

// The escape that stands for c, or an empty text when c is shown as it is.
QString escapeFor(char32_t c) {
    switch (c) {
    case U'\\': return QStringLiteral("\\\\");
    case U'\t': return QStringLiteral("\\t");
    case U'\n': return QStringLiteral("\\n");
    case U'\r': return QStringLiteral("\\r");
    default: break;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return QStringLiteral("\\x") + hex(c, 2);
    if (isBidiControl(c) || c == 0x2028 || c == 0x2029) return QStringLiteral("\\u") + hex(c, 4);
    // A lone surrogate: nothing a terminal could show.
    if (c >= 0xD800 && c <= 0xDFFF) return QStringLiteral("\\u") + hex(c, 4);
    return {};
}

} // namespace

QString displayText(const QString &text, qsizetype cap) {
    static const QString ellipsis(QChar(0x2026));
    QString out;
    out.reserve(std::min(text.size(), cap) + 1);
    for (qsizetype i = 0; i < text.size();) {
        // One whole character at a time: a surrogate pair is never split.
        qsizetype len = 1;
        char32_t c = text[i].unicode();
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text[i], text[i + 1]);
            len = 2;
        }
        const QString escape = escapeFor(c);
        const qsizetype width = escape.isEmpty() ? len : escape.size();
        // Room is kept for the ellipsis unless this is the last character.
        const bool last = i + len == text.size();
        if (out.size() + width > (last ? cap : cap - 1)) {
            out += ellipsis;
            return out;
        }
        if (escape.isEmpty()) {
            out += QStringView(text).mid(i, len);
        } else {
            out += escape;
        }
        i += len;
    }
    return out;
}

QString displayLines(const QString &text, qsizetype cap) {
    QString out;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QStringView line(lines[i]);
        if (i + 1 < lines.size() && line.endsWith(QLatin1Char('\r'))) line.chop(1);
        if (i > 0) out += QLatin1Char('\n');
        // Room for the whole line escaped: the cut below is the only one.
        out += displayText(line.toString(), line.size() * 6 + 1);
        if (out.size() > cap) break;
    }
    return cutText(out, cap);
}

QString cutText(const QString &text, qsizetype cap) {
    if (text.size() <= cap) return text;
    qsizetype keep = std::max<qsizetype>(0, cap - 1);
    if (keep > 0 && text[keep - 1].isHighSurrogate() && text[keep].isLowSurrogate()) --keep;
    return text.left(keep) + QChar(0x2026);
}

std::optional<QString> singleWebLink(const QString &text) {
    const QString link = text.trimmed();
    if (link.isEmpty() || link.size() > 2048) return std::nullopt;
    for (qsizetype i = 0; i < link.size(); ++i) {
        const QChar c = link[i];
        // Escaped when shown (controls, bidirectional controls, separators, a backslash),
        // spaces of any kind, and invisible formatting (zero-width, BOM): no link has them.
        if (!escapeFor(c.unicode()).isEmpty() || c.isSpace() || c.category() == QChar::Other_Format) return std::nullopt;
    }
    const QString lower = link.toLower();
    if (!lower.startsWith(QLatin1String("http://")) && !lower.startsWith(QLatin1String("https://"))) return std::nullopt;
    const QUrl url(link, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return std::nullopt;
    return link;
}

QString firstLineOf(const QString &text, qsizetype cap) {
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        if (!line.trimmed().isEmpty()) return displayText(line.trimmed(), cap);
    }
    return {};
}

} // namespace zuvo
