/*
 * Turns byte counts, shares, ages, speeds and media types into short texts for people. A transfer
 * passes its running count to rateLine, which stores it in the caller's RateMeter, reads the speed
 * back and joins the results of formatSpeed and formatTimeLeft. An unknown speed travels as a
 * negative number and ends as an empty string. The meter keeps its samples between calls, so two
 * transfers sharing one would mix their counts.
 */
#include "app/text/formats.h"

#include <QMimeDatabase>

#include <algorithm>
#include <cmath>

namespace zuvo {

namespace {

// value written with decimals (0 or 1), a tie rounded up.
QString halfUp(double value, int decimals) {
    // With one decimal, 2.25 gives floor(22.5 + 0.5) / 10 = 2.3.
    const double scale = decimals == 0 ? 1.0 : 10.0;
    return QString::number(std::floor(value * scale + 0.5) / scale, 'f', decimals);
}

} // namespace

QString formatBytes(qint64 bytes, ByteStyle style) {
    static const char *const units[] = {"B", "KB", "MB", "GB", "TB"};
    static const char *const binaryUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    if (style != ByteStyle::terminal && bytes < 1) return QStringLiteral("0 B");
    double value = double(bytes);
    int unit = 0;
    // A negative count never enters the loop and stays in bytes; the stop at 4 keeps the index on
    // TB however large the value is. 1536 leaves as 1.5 with unit 1.
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    switch (style) {
    case ByteStyle::transfer: return halfUp(value, value < 100 ? 1 : 0) + QLatin1Char(' ') + QLatin1String(units[unit]);
    case ByteStyle::listing:
        return halfUp(value, value < 10 && unit > 0 ? 1 : 0) + QLatin1Char(' ') + QLatin1String(units[unit]);
    case ByteStyle::terminal:
        return unit == 0 ? QStringLiteral("%1 B").arg(bytes)
                         : QStringLiteral("%1 %2").arg(value, 0, 'f', 1).arg(QLatin1String(binaryUnits[unit]));
    }
    return {};
}

double fractionOf(qint64 part, qint64 whole) {
    if (whole <= 0) return 0;
    return std::clamp(double(part) / double(whole), 0.0, 1.0);
}

int percentOf(qint64 part, qint64 whole, PercentRounding rounding) {
    if (whole <= 0) return 0;
    // Multiplying before dividing keeps whole percents exact: 29 of 100 gives 29, while 0.29 * 100
    // falls just below 29 in a double and would round down to 28.
    if (rounding == PercentRounding::down)
        return int(std::clamp(std::floor(double(part) * 100.0 / double(whole)), 0.0, 100.0));
    return int(std::floor(fractionOf(part, whole) * 100 + 0.5));
}

QString relativeAge(qint64 modifiedMillis, const QDateTime &now) {
    if (modifiedMillis <= 0) return QString();
    // Both are below 2^63 and not negative, so the difference cannot overflow.
    const qint64 d = now.toMSecsSinceEpoch() - modifiedMillis;
    const qint64 days = d / 86'400'000;
    // Counts whole days, so an age of 7 days and 23 hours is still "7d".
    if (days > 7) {
        const QDate date = QDateTime::fromMSecsSinceEpoch(modifiedMillis).toLocalTime().date();
        if (!date.isValid()) return QString();
        return QString::number(date.year()) + QLatin1Char('-') +
               QStringLiteral("%1").arg(date.month(), 2, 10, QLatin1Char('0')) + QLatin1Char('-') +
               QStringLiteral("%1").arg(date.day(), 2, 10, QLatin1Char('0'));
    }
    if (days >= 1) return QString::number(days) + QLatin1Char('d');
    const qint64 hours = d / 3'600'000;
    if (hours >= 1) return QString::number(hours) + QLatin1Char('h');
    const qint64 minutes = d / 60'000;
    // A time later than now makes d negative and ends here too.
    if (minutes < 1) return QStringLiteral("now");
    return QString::number(minutes) + QLatin1Char('m');
}

QString formatSpeed(double bytesPerSecond) {
    if (bytesPerSecond < 0) return {};
    return formatBytes(qint64(bytesPerSecond + 0.5)) + QStringLiteral("/s");
}

QString formatTimeLeft(qint64 bytesLeft, double bytesPerSecond) {
    if (bytesPerSecond <= 0 || bytesLeft < 0) return {};
    const double exact = double(bytesLeft) / bytesPerSecond;
    // Tested before the cast below, since a tiny speed can give a number too large for qint64.
    if (exact > 99 * 3600.0) return {};
    const qint64 seconds = std::max<qint64>(1, qint64(std::ceil(exact)));
    if (seconds < 60) return QStringLiteral("%1 s left").arg(seconds);
    // Rounds up a second time: 3541 seconds become 60 minutes, written "1 h 00 min left".
    const qint64 minutes = (seconds + 59) / 60;
    if (minutes < 60) return QStringLiteral("%1 min left").arg(minutes);
    return QStringLiteral("%1 h %2 min left").arg(minutes / 60).arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

// With samples at 0 and 1000, adding one at 6000 drops the first, as the second is already 5000 ms
// old. Two samples stay even after a long pause, so a speed can still be worked out.
void RateMeter::add(qint64 millis, qint64 bytes) {
    if (!_samples.empty() && bytes < _samples.back().bytes) _samples.clear(); // a new run
    _samples.push_back({millis, bytes});
    // Keeps the newest sample older than the window, so the window is always spanned.
    while (_samples.size() > 2 && millis - _samples[1].millis >= kWindowMillis) _samples.erase(_samples.begin());
}

double RateMeter::bytesPerSecond() const {
    if (_samples.size() < 2) return -1;
    const Sample &first = _samples.front(), &last = _samples.back();
    const qint64 span = last.millis - first.millis;
    // Also keeps a zero or backward span out of the division.
    if (span < 200) return -1;
    return double(last.bytes - first.bytes) * 1000.0 / double(span);
}

QString rateLine(RateMeter &meter, qint64 millis, qint64 done, qint64 total) {
    meter.add(millis, done);
    const double rate = meter.bytesPerSecond();
    if (rate < 0) return {};
    const QString left = formatTimeLeft(total - done, rate);
    return formatSpeed(rate) + (left.isEmpty() ? QString() : QStringLiteral("   ") + left);
}

QString fileKindText(const std::optional<QString> &mimeType) {
    if (!mimeType) return QStringLiteral("File");
    static const QMimeDatabase mimes;
    const QMimeType type = mimes.mimeTypeForName(*mimeType);
    QString text = type.isValid() ? type.comment() : QString();
    // Has to come before text[0], which needs at least one character.
    if (text.isEmpty()) return QStringLiteral("File");
    text[0] = text[0].toUpper();
    return text;
}

} // namespace zuvo
