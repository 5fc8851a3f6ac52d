#pragma once

#include <QWidget>

namespace zuvo {

// "Could not connect." over the error's text, centred, muted.
class BrowseErrorView : public QWidget {
public:
    explicit BrowseErrorView(const QString &error, QWidget *parent = nullptr);
    // The whole text: "Could not connect.\n" + the error.
    const QString &text() const { return _text; }

private:
    QString _text;
};

} // namespace zuvo
