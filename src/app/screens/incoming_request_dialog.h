#pragma once

#include "app/services/receiver_service.h"

#include <QDialog>

class QCheckBox;
#include <QElapsedTimer>

#include <chrono>
#include <memory>

namespace zuvo {

// Names the sender (and the browser, for an offer from the browser page), summarises the offer,
// shows a text sent with it; closes only through "Accept" or "Reject".
class IncomingRequestDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int kMaxWidth = 380;
    static constexpr int kEdgeMargin = 80;
    // A dialog that has just appeared takes no click or key for this long, so an answer meant
    // for the dialog beneath never lands on a new one.
    static constexpr std::chrono::milliseconds kInputGuard{500};
    // Each stacked dialog sits this far below and right of the one beneath, up to kCascadeSteps.
    static constexpr int kCascadeOffset = 14;
    static constexpr int kCascadeSteps = 6;
    // A text sent with the offer shows this many lines, and scrolls.
    static constexpr int kTextLines = 4;

    explicit IncomingRequestDialog(std::shared_ptr<IncomingRequest> request, QWidget *parent = nullptr);
    // A dialog taken down without an answer rejects its request, so the sender never hangs.
    ~IncomingRequestDialog() override;

    const std::shared_ptr<IncomingRequest> &request() const { return _request; }
    // As the peer sent them; whoever shows them escapes them (TextLabel does).
    static QString senderOf(const IncomingRequest &request);
    static QString summaryOf(const IncomingRequest &request);
    // Tests shorten the input guard.
    void setInputGuard(std::chrono::milliseconds guard) { _inputGuard = guard; }

    // "Always accept from this device" was ticked when the offer was accepted here.
    bool alwaysAccept() const;

    // Escape and the window's close control end here: refused.
    void reject() override {}

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

signals:
    // Accepted here with "Always accept from this device" ticked.
    void trustChosen(const QByteArray &publicKey, const QString &senderName);

private:
    void _answer(bool accept);

    QCheckBox *_always = nullptr;

    std::shared_ptr<IncomingRequest> _request;
    std::shared_ptr<void> _countedWhileShown;
    std::chrono::milliseconds _inputGuard = kInputGuard;
    QElapsedTimer _shown;
};

} // namespace zuvo
