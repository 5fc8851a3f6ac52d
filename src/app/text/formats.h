#pragma once

#include <QDateTime>
#include <QString>

#include <optional>
#include <vector>

// How figures are written for people: byte counts, shares of a whole, ages. Qt Core only, so
// that zuvo-cli writes its byte counts with the same code as the window.
namespace zuvo {

// Each place keeps the form of byte count it has always shown.
enum class ByteStyle {
    // "0 B", "1.0 B", "500 B", "1.5 KB", "100 KB": one decimal below 100 (transfers, offers).
    transfer,
    // "0 B", "1 B", "1.0 KB", "9.9 KB", "10 KB": one decimal below 10, none on bytes (browse lists).
    listing,
    // "-5 B", "512 B", "1.0 KiB", "100.0 KiB": binary unit names, one decimal (zuvo-cli).
    terminal,
};
// Units step by 1024 up to TB; transfer and listing round halves up and write 0 below 1 byte.
QString formatBytes(qint64 bytes, ByteStyle style = ByteStyle::transfer);

// part / whole clamped to 0..1; 0 when whole is not above 0.
double fractionOf(qint64 part, qint64 whole);

enum class PercentRounding {
    nearest, // the fraction rounded, halves up (transfer screens)
    down, // part * 100 / whole rounded down (browse downloads)
};
// part of whole in percent, kept within 0..100; 0 when whole is not above 0.
int percentOf(qint64 part, qint64 whole, PercentRounding rounding = PercentRounding::nearest);

// "" when unknown; "now", "12m", "5h", "3d" up to 7 days; then the local date "2024-03-07".
QString relativeAge(qint64 modifiedMillis, const QDateTime &now = QDateTime::currentDateTime());

// "2.4 MB/s" as bytes are written for transfers; "" while unknown (negative).
QString formatSpeed(double bytesPerSecond);

// Time left, rounded up to what a person reads: "1 s left", "45 s left", "3 min left",
// "1 h 05 min left"; "" while unknown (no speed yet, or more than 99 hours).
QString formatTimeLeft(qint64 bytesLeft, double bytesPerSecond);

// A file's kind as a person reads it, from its media type ("JPEG image", "PDF document");
// "File" when there is none or the type is not known here.
QString fileKindText(const std::optional<QString> &mimeType);

class RateMeter;
// "2.4 MB/s   3 min left" after telling meter that done of total bytes have moved at millis;
// "" while the speed is unknown.
QString rateLine(RateMeter &meter, qint64 millis, qint64 done, qint64 total);

// The speed of a transfer over its last few seconds: told the byte count as it grows, with the
// time in milliseconds from any fixed start.
class RateMeter {
public:
    static constexpr qint64 kWindowMillis = 5000;
    void add(qint64 millis, qint64 bytes);
    // Bytes a second over the window; negative until two samples at least 200 ms apart.
    double bytesPerSecond() const;

private:
    struct Sample {
        qint64 millis;
        qint64 bytes;
    };
    std::vector<Sample> _samples;
};

} // namespace zuvo
