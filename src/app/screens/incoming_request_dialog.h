#pragma once

#include "app/services/receiver_service.h"

#include <QDialog>

#include <memory>

namespace zuvo {

// Names the sender and summarises an offer; closes only through "Accept" or "Reject".
class IncomingRequestDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int kMaxWidth = 380;
    static constexpr int kEdgeMargin = 80;

    explicit IncomingRequestDialog(std::shared_ptr<IncomingRequest> request, QWidget *parent = nullptr);
    // A dialog taken down without an answer rejects its request, so the sender never hangs.
    ~IncomingRequestDialog() override;

    const std::shared_ptr<IncomingRequest> &request() const { return _request; }
    static QString summaryOf(const IncomingRequest &request);

    // Escape and the window's close control end here: refused.
    void reject() override {}

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void _answer(bool accept);

    std::shared_ptr<IncomingRequest> _request;
};

} // namespace zuvo
