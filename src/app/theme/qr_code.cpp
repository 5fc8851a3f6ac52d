#include "app/theme/qr_code.h"

#include "app/theme/zuvo_theme.h"

#include <QPainter>

#include <qrencode.h>

#include <memory>

namespace zuvo {

QrCode::QrCode(const QString &text, QWidget *parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    setText(text);
}

void QrCode::setText(const QString &text) {
    _text = text;
    _modules = 0;
    _dark.clear();
    const QByteArray bytes = text.toUtf8();
    if (!bytes.isEmpty()) {
        // The bytes as they are (8-bit mode), the smallest version that holds them.
        std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
            QRcode_encodeData(int(bytes.size()), reinterpret_cast<const unsigned char *>(bytes.constData()), 0,
                              QR_ECLEVEL_M),
            &QRcode_free);
        if (code) {
            _modules = code->width;
            _dark.resize(size_t(_modules) * size_t(_modules));
            for (size_t i = 0; i < _dark.size(); ++i) _dark[i] = code->data[i] & 1; // bit 0: dark module
        }
    }
    updateGeometry();
    update();
}

QSize QrCode::sizeHint() const {
    // Four pixels a module reads well from a phone held at arm's length.
    const int side = _modules > 0 ? (_modules + 2 * kQuietModules) * 4 : 0;
    return {side, side};
}

void QrCode::paintEvent(QPaintEvent *) {
    if (_modules == 0) return;
    const qreal dpr = devicePixelRatioF();
    const int total = _modules + 2 * kQuietModules;
    const int available = int(std::min(width(), height()) * dpr);
    const int module = std::max(1, available / total);
    const int side = module * total;
    // Drawn in device pixels, so that every module edge falls on a pixel edge.
    QPainter p(this);
    p.scale(1 / dpr, 1 / dpr);
    const int left = (int(width() * dpr) - side) / 2;
    const int top = (int(height() * dpr) - side) / 2;
    p.fillRect(QRect(0, 0, int(width() * dpr) + 1, int(height() * dpr) + 1), theme().paper);
    const int origin = kQuietModules * module;
    for (int y = 0; y < _modules; ++y) {
        for (int x = 0; x < _modules; ++x) {
            // Runs of dark modules in a row as one rectangle.
            if (!isDark(x, y)) continue;
            int end = x;
            while (end + 1 < _modules && isDark(end + 1, y)) ++end;
            p.fillRect(QRect(left + origin + x * module, top + origin + y * module, (end - x + 1) * module, module),
                       theme().ink);
            x = end;
        }
    }
}

} // namespace zuvo
