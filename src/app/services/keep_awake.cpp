/*
 * Keeps the inhibitor held while transfers, downloads or browser fetches are under way. Each
 * activity owns a token from `hold`, and dropping the token removes its reason from a shared list.
 * `_changed` runs after each addition or removal: it passes the newest reason to the inhibitor, or
 * starts the linger timer once the list is empty. The `follow` overloads tie tokens to the signals
 * of the object they watch, and drop them when it is destroyed.
 */
#include "app/services/keep_awake.h"

#include "app/services/browse_session_service.h"
#include "app/services/receiver_service.h"
#include "app/services/transfer_service.h"
#include "app/services/web_share_session.h"
#include "app/text/display_text.h"

namespace zuvo {

namespace {

// A peer's name in a reason: escaped, one short line.
constexpr qsizetype kReasonNameChars = 60;

QString files(int count) { return count == 1 ? QStringLiteral("1 file") : QStringLiteral("%1 files").arg(count); }

QString peer(const QString &name) { return displayText(name, kReasonNameChars); }

} // namespace

KeepAwake::KeepAwake(bool systemBus, QObject *parent) : QObject(parent), _inhibitor(systemBus) {
    _linger.setSingleShot(true);
    _linger.setInterval(kLinger);
    _linger.callOnTimeout(this, [this] {
        if (_reasons.empty()) _inhibitor.release();
    });
}

KeepAwake::~KeepAwake() = default;

QString KeepAwake::sendingText(int count, const QString &device) {
    // Both values go into one `arg` call, so a device named "%1" is shown as it is and not
    // replaced by the file count.
    return QStringLiteral("Sending %1 to %2").arg(files(count), peer(device));
}

QString KeepAwake::receivingText(int count, const QString &device) {
    return QStringLiteral("Receiving %1 from %2").arg(files(count), peer(device));
}

QString KeepAwake::savingText(const QString &file, const QString &device) {
    return QStringLiteral("Saving %1 from %2").arg(peer(file), peer(device));
}

QString KeepAwake::pageSendingText(const QString &address) {
    return QStringLiteral("Sending files to a browser on %1").arg(peer(address));
}

// The char holds no data; it gives the token something to own, so that its deleter runs. Reasons
// are removed by id because two activities may have the same text. The weak pointer lets a token
// outlive this object.
KeepAwake::Token KeepAwake::hold(QString why) {
    const quint64 id = _next++;
    _reasons.emplace_back(id, std::move(why));
    _changed();
    return Token(new char, [self = this, alive = std::weak_ptr<char>(_alive), id](void *p) {
        delete static_cast<char *>(p);
        if (!alive.lock()) return; // gone with the inhibitor
        std::erase_if(self->_reasons, [id](const auto &r) { return r.first == id; });
        self->_changed();
    });
}

QString KeepAwake::reason() const { return _reasons.empty() ? QString() : _reasons.back().second; }

// With A held and then B, B is shown; dropping B shows A again, and dropping A starts the linger.
void KeepAwake::_changed() {
    if (_reasons.empty()) {
        if (_linger.interval() <= 0)
            _inhibitor.release();
        else
            _linger.start();
        return;
    }
    // A hold taken during the linger cancels the pending release, so the inhibitor stays held
    // between two close activities.
    _linger.stop();
    _inhibitor.hold(_reasons.back().second);
}

// Running alone takes no token: bytes sent, a current size or an index above 0 must show progress
// too. An empty second file still counts, through index 1. Further signals keep the token already
// held.
void KeepAwake::follow(ActiveTransfer *transfer) {
    auto token = std::make_shared<Token>();
    const auto check = [this, transfer, token] {
        const bool underWay =
            transfer->state() == TransferState::running &&
            (transfer->bytesSent() > 0 || transfer->currentSize() > 0 || transfer->currentIndex() > 0);
        if (underWay && !*token)
            *token = hold(sendingText(int(transfer->files().size()), transfer->target().name));
        else if (!underWay)
            token->reset();
    };
    connect(transfer, &ActiveTransfer::changed, this, check);
    connect(transfer, &QObject::destroyed, this, [token] { token->reset(); });
    check();
}

// Held from this call until `done`, without waiting for the first bytes.
void KeepAwake::follow(IncomingTransfer *transfer) {
    if (transfer->done()) return;
    auto token = std::make_shared<Token>(hold(receivingText(transfer->fileCount(), transfer->senderName())));
    connect(transfer, &IncomingTransfer::changed, this, [transfer, token] {
        if (transfer->done()) token->reset();
    });
    connect(transfer, &QObject::destroyed, this, [token] { token->reset(); });
}

void KeepAwake::follow(BrowseSessionService *session) {
    auto token = std::make_shared<Token>();
    auto saving = std::make_shared<const ActiveDownload *>(nullptr);
    const auto check = [this, session, token, saving] {
        // The pointer is compared so that a signal about the same download changes nothing.
        const std::shared_ptr<ActiveDownload> &download = session->activeDownload();
        if (download.get() == *saving) return;
        *saving = download.get();
        // The next file's reason is taken before the last one's goes.
        Token next = download ? hold(savingText(download->entry().name, session->device().name)) : Token();
        *token = std::move(next);
    };
    connect(session, &BrowseSessionService::changed, this, check);
    connect(session, &QObject::destroyed, this, [token] { token->reset(); });
    check();
}

void KeepAwake::follow(WebShareSession *session) {
    auto token = std::make_shared<Token>();
    auto to = std::make_shared<QString>();
    const auto check = [this, session, token, to] {
        const QString now = session->isRunning() ? session->fetchingTo() : QString();
        if (now == *to) return;
        *to = now;
        // Taken before the old token goes, so the list is not empty in between; with a linger of 0
        // that would release the inhibitor.
        Token next = now.isEmpty() ? Token() : hold(pageSendingText(now));
        *token = std::move(next);
    };
    connect(session, &WebShareSession::fetchingChanged, this, check);
    // `isRunning` is part of the check, so both signals lead to it.
    connect(session, &WebShareSession::changed, this, check);
    connect(session, &QObject::destroyed, this, [token] { token->reset(); });
    check();
}

} // namespace zuvo
