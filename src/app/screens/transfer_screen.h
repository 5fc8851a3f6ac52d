#pragma once

#include "app/text/formats.h"

#include <QElapsedTimer>

#include "app/screens/navigator.h"
#include "app/services/transfer_service.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QPushButton;
class QTimer;
class QVBoxLayout;

namespace zuvo {

class LinearProgress;
class RebuildGate;
class Spinner;
class TextLabel;

using HomeCallback = std::optional<std::function<void()>>;

// Follows one outgoing batch to its end: state, overall and per-file progress, and one button
// (Cancel, Cancelling, Retry or Done). It refuses the back gesture while the batch runs.
class TransferScreen : public Screen {
    Q_OBJECT
public:
    // Files beyond these are counted, not listed.
    static constexpr size_t kRows = 200;

    TransferScreen(Navigator &navigator, std::shared_ptr<ActiveTransfer> activeTransfer,
                   TransferService &transferService, HomeCallback onHome, QWidget *parent = nullptr);

    bool willPop() override;
    const std::shared_ptr<ActiveTransfer> &activeTransfer() const { return _transfer; }

    static QString stateText(const ActiveTransfer &t);
    static QString progressLine(const ActiveTransfer &t);
    // "Send when NAME is back" for a button of widget: the peer's name as plain text, cut to fit,
    // with no '&' taken for a shortcut.
    static QString whenBackLabel(const QWidget &widget, const QString &name);

private:
    struct FileRow {
        Spinner *spinner;
        TextLabel *name;
        TextLabel *trailing;
        int status = -1; // 0 pending, 1 active, 2 done
    };

    void _rebuild();
    void _onAction();
    void _retry();
    void _sendWhenBack();
    void _goHome();

    Navigator &_navigator;
    std::shared_ptr<ActiveTransfer> _transfer;
    TransferService &_transferService;
    HomeCallback _onHome;

    TextLabel *_state;
    LinearProgress *_bar;
    TextLabel *_line;
    TextLabel *_rate;
    TextLabel *_failure;
    QPushButton *_retryButton;
    QPushButton *_whenBackButton;
    QPushButton *_cancelWaitButton;
    QTimer *_countdown;
    QElapsedTimer _clock;
    RateMeter _meter;
    std::vector<FileRow> _rows;
    TextLabel *_note;
    QWidget *_awaitingBox;
    QPushButton *_action;
    RebuildGate *_gate;
    TransferState _shownState = TransferState::preparing;
    int _shownIndex = -1;
    bool _shownCancel = false;
};

} // namespace zuvo
