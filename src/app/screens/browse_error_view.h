#pragma once

#include "app/services/browse_ending.h"

#include <QWidget>

#include <functional>

namespace zuvo {

// How browsing ended, centred, muted: "Could not connect." over the sentence when connecting
// failed, the sentence alone otherwise; a Retry button below when retry is given.
class BrowseErrorView : public QWidget {
public:
    explicit BrowseErrorView(const BrowseEnding &ending, QWidget *parent = nullptr, std::function<void()> retry = {});
    // The whole text, lines joined by "\n".
    const QString &text() const { return _text; }

private:
    QString _text;
};

} // namespace zuvo
