#pragma once

#include "app/screens/navigator.h"
#include "app/services/send_listing.h"

#include <qcoro/qcorotask.h>

#include <QTimer>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

namespace zuvo {

class TextLabel;

// Shows how far the listing of chosen folders has come, with Cancel; leaving the page stops it.
class ListingScreen : public Screen {
    Q_OBJECT
public:
    struct Progress {
        std::atomic<qsizetype> found{0};
        std::atomic<bool> stop{false};
    };

    ListingScreen(Navigator &navigator, const QString &what, std::shared_ptr<Progress> progress,
                  QWidget *parent = nullptr);
    ~ListingScreen() override;

    static QString countText(qsizetype found);

private:
    void _refresh();

    Navigator &_navigator;
    std::shared_ptr<Progress> _progress;
    TextLabel *_count;
    QTimer _tick;
};

// The files that chosen items send: folders are listed off the event loop, and after a moment
// a ListingScreen shows the count with Cancel. None when cancelled, or when nothing can be sent
// (the reason shown in the window).
QCoro::Task<std::optional<std::vector<OutboundFile>>> listChosen(Navigator &navigator,
                                                                 std::vector<OutboundFile> chosen);

} // namespace zuvo
