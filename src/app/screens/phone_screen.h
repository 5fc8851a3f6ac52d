#pragma once

#include "app/screens/navigator.h"
#include "app/services/web_share_session.h"

#include <qcoro/qcorotask.h>

#include <QList>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QBoxLayout;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QTextEdit;
class QVBoxLayout;

namespace zuvo {

class QrCode;
class RebuildGate;
class TextLabel;

// "Phone without Zuvo?": the page's address as a QR code and typed out, the browsers using it,
// the files offered to the phone (added by drop, chooser or paste), what came from the phone in
// this session (files with where they went, and texts), and Stop. The screen owns the session:
// it starts it unless it runs already, and stops it when the screen is left. A session that
// cannot start, or that ends by itself, shows why, with Try again.
class PhoneScreen : public Screen {
    Q_OBJECT
public:
    // Local paths the user chose; empty when cancelled.
    using ChooseFiles = std::function<QCoro::Task<QStringList>()>;
    // Shows a saved file in the file manager.
    using ShowFile = std::function<void(const QString &path)>;
    // Offered files, and files from the phone, beyond these are counted, not listed.
    static constexpr size_t kRows = 200;

    // What came from the phone: a batch of files, or a text.
    struct Arrival {
        std::shared_ptr<IncomingTransfer> transfer;
        QString from;
        QString text;
    };

    PhoneScreen(Navigator &navigator, std::unique_ptr<WebShareSession> session, ChooseFiles chooseFiles = {},
                ShowFile showFile = {}, QWidget *parent = nullptr);
    // Stops the session.
    ~PhoneScreen() override;

    // The back gesture stops the session.
    bool willPop() override;

    WebShareSession &session() { return *_session; }
    // Why the page is not served, while it is not.
    const std::optional<QString> &failure() const { return _failure; }
    // In the order they came, this session's only.
    const std::vector<Arrival> &arrivals() const { return _arrivals; }
    // Each local file URL is offered; folders offer the files beneath them.
    QCoro::Task<void> onDrop(QList<QUrl> urls);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void _start();
    void _stopAndLeave();
    void _refresh();
    void _rebuildFiles();
    void _rebuildVisitors();
    void _rebuildArrivals();
    QCoro::Task<void> _choose();
    QCoro::Task<void> _offerPaths(QStringList paths);

    Navigator &_navigator;
    std::unique_ptr<WebShareSession> _session;
    ChooseFiles _chooseFiles;
    ShowFile _showFile;
    std::optional<QString> _failure;
    std::vector<Arrival> _arrivals;

    QStackedWidget *_views;
    QWidget *_serving;
    QWidget *_failed;
    TextLabel *_failureText;
    QrCode *_qr;
    QTextEdit *_address;
    QBoxLayout *_columns;
    QVBoxLayout *_files;
    QPlainTextEdit *_text;
    QWidget *_visitorsBox;
    QVBoxLayout *_visitors;
    QWidget *_arrivalsBox;
    QVBoxLayout *_arrivalRows;
    RebuildGate *_arrivalsGate;
    QPushButton *_stopButton;
};

} // namespace zuvo
