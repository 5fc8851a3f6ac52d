#pragma once

#include <QWidget>

#include <vector>

namespace zuvo {

// A QR code of a text (its UTF-8 bytes, error correction M), drawn in ink on paper with a quiet
// zone of 4 modules. Each module is a whole number of device pixels, so the code stays crisp at
// any size; the code is centred in what is left.
class QrCode : public QWidget {
public:
    static constexpr int kQuietModules = 4;

    explicit QrCode(const QString &text = {}, QWidget *parent = nullptr);

    // An empty text, or one too long for a QR code, draws nothing.
    void setText(const QString &text);
    const QString &text() const { return _text; }
    // Modules per side, without the quiet zone; 0 when there is no code.
    int modules() const { return _modules; }
    bool isDark(int x, int y) const { return _dark[size_t(y) * size_t(_modules) + size_t(x)]; }

    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return width; }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    QString _text;
    int _modules = 0;
    std::vector<bool> _dark;
};

} // namespace zuvo
