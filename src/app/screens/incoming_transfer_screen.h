#pragma once

#include "app/text/formats.h"

#include <QElapsedTimer>

#include "app/screens/navigator.h"
#include "app/services/receiver_service.h"

#include <functional>
#include <memory>

class QPushButton;

namespace zuvo {

class LinearProgress;
class RebuildGate;
class TextLabel;

// The part of path before its last "/", or path itself when it has none.
QString dirOf(const QString &path);

// Follows an accepted incoming batch; once it ends, shows where the files went or why it failed.
class IncomingTransferScreen : public Screen {
    Q_OBJECT
public:
    IncomingTransferScreen(Navigator &navigator, std::shared_ptr<IncomingTransfer> transfer,
                           std::function<void()> onHome, QWidget *parent = nullptr);

    const std::shared_ptr<IncomingTransfer> &transfer() const { return _transfer; }
    static QString progressLine(const IncomingTransfer &t);

private:
    void _rebuild();

    Navigator &_navigator;
    std::shared_ptr<IncomingTransfer> _transfer;
    std::function<void()> _onHome;

    LinearProgress *_bar;
    TextLabel *_line;
    TextLabel *_rate;
    QPushButton *_openFolder = nullptr;
    QElapsedTimer _clock;
    RateMeter _meter;
    QWidget *_result;
    QWidget *_savedBox;
    TextLabel *_savedDir;
    TextLabel *_failure;
    RebuildGate *_gate;
    int _shownIndex = -1;
};

} // namespace zuvo
