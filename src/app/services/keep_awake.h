#pragma once

#include "app/platform/sleep_inhibitor.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

namespace zuvo {

class ActiveTransfer;
class BrowseSessionService;
class IncomingTransfer;
class WebShareSession;

// Keeps the machine awake while transfers run: one sleep inhibitor, held with the reason of the
// latest transfer still running, released a moment after the last one ends (so that the files
// of one save, or batches back to back, hold one inhibitor).
class KeepAwake : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kLinger{1500};

    // systemBus false: nothing is asked of logind.
    explicit KeepAwake(bool systemBus = true, QObject *parent = nullptr);
    ~KeepAwake() override;

    // The machine stays awake for why while the token lives.
    using Token = std::shared_ptr<void>;
    Token hold(QString why);

    // Each held from when it is under way until it ends (or goes).
    // A send: once the receiver said yes (not while its person is asked).
    void follow(ActiveTransfer *transfer);
    // An accepted receive, from a device or from the browser page.
    void follow(IncomingTransfer *transfer);
    // Saves from a phone's folders, one file at a time.
    void follow(BrowseSessionService *session);
    // The page's browsers fetching offered files.
    void follow(WebShareSession *session);

    // The reason wanted now; empty when nothing runs.
    QString reason() const;
    const platform::SleepInhibitor &inhibitor() const { return _inhibitor; }
    void setLinger(std::chrono::milliseconds linger) { _linger.setInterval(linger); }

    // The reasons, as a person reads them; peer names shown safely and cut.
    static QString sendingText(int files, const QString &device);
    static QString receivingText(int files, const QString &device);
    static QString savingText(const QString &file, const QString &device);
    static QString pageSendingText(const QString &address);

private:
    void _changed();

    platform::SleepInhibitor _inhibitor;
    QTimer _linger;
    std::vector<std::pair<quint64, QString>> _reasons; // in the order taken
    quint64 _next = 0;
    std::shared_ptr<char> _alive = std::make_shared<char>();
};

} // namespace zuvo
