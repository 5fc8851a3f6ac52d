#pragma once

// Helpers for tests of the window: records set by hand, a root app over a fake DNS-SD and
// temporary folders, and clicks through object names.
#include "app/services/receiver_service.h"
#include "app/services/transfer_service.h"
#include "app/theme/text_label.h"
#include "app/theme/zuvo_theme.h"
#include "app/zuvo_app.h"
#include "fake_dns_sd.h"
#include "test_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace zuvo {

// Records that stand in for their services' own: a test sets their fields as the service
// would, one update at a time.
struct StagedTransfer : ActiveTransfer {
    using ActiveTransfer::ActiveTransfer;
    void set(TransferState state, int index = 0, qint64 currentBytes = 0, qint64 currentSize = 0, qint64 sent = 0,
             qint64 total = 0, std::optional<QString> reason = std::nullopt, QString failure = {}) {
        _setProgress(state, index, currentBytes, currentSize, sent, total, std::move(reason), std::move(failure));
    }
    void setNote(QString note) { _setNote(std::move(note)); }
    void setWaiting(TransferState state, qint64 retryAt, qint64 waitUntil = 0) {
        _setWaiting(state, retryAt, waitUntil);
    }
};

struct StagedIncoming : IncomingTransfer {
    using IncomingTransfer::IncomingTransfer;
    // done ends it: failed with error as its sentence, else completed.
    void set(int index, qint64 received, bool done = false, QStringList saved = {},
             std::optional<QString> error = std::nullopt) {
        std::optional<TransferOutcome> outcome;
        if (done) outcome = error ? TransferOutcome::failed : TransferOutcome::completed;
        _setProgress(index, received, outcome, error.value_or(QString()), std::move(saved), error);
    }
};

namespace test {

template <typename T = QWidget>
T *find(QWidget *root, const QString &name) {
    return root ? root->findChild<T *>(name) : nullptr;
}

inline QString textOf(QWidget *root, const QString &name) {
    auto *label = find<QLabel>(root, name);
    if (!label) return QStringLiteral("<no %1>").arg(name);
    if (auto *t = dynamic_cast<TextLabel *>(label)) return t->fullText();
    return label->text();
}

inline void click(QWidget *root, const QString &name) {
    QWidget *w = find(root, name);
    ASSERT_NE(w, nullptr) << name.toStdString();
    ASSERT_TRUE(w->isEnabled()) << name.toStdString();
    if (auto *b = qobject_cast<QAbstractButton *>(w)) {
        b->click();
    } else {
        QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(10, w->height() / 2));
    }
    settle();
}

// Texts of every visible label under root, top to bottom, in reading order.
inline QStringList visibleTexts(QWidget *root) {
    QList<QLabel *> labels;
    for (QLabel *l : root->findChildren<QLabel *>())
        if (l->isVisibleTo(root) && !l->text().isEmpty()) labels << l;
    std::stable_sort(labels.begin(), labels.end(), [root](QLabel *a, QLabel *b) {
        const QPoint pa = a->mapTo(root, QPoint(0, 0)), pb = b->mapTo(root, QPoint(0, 0));
        return pa.y() != pb.y() ? pa.y() < pb.y() : pa.x() < pb.x();
    });
    QStringList out;
    for (QLabel *l : labels)
        out << (dynamic_cast<TextLabel *>(l) ? static_cast<TextLabel *>(l)->fullText() : l->text());
    return out;
}

inline platform::DnsSdService peerRecord(const QString &fp, const QString &name, const QString &host,
                                         const QString &plat = QStringLiteral("linux")) {
    platform::DnsSdService s;
    s.name = name;
    s.type = QStringLiteral("_orunzuvo._tcp");
    s.domain = QStringLiteral("local");
    s.host = host;
    s.port = 53317;
    platform::DnsSdTxtMap txt;
    txt.insert(QStringLiteral("fp"), fp.toUtf8());
    txt.insert(QStringLiteral("v"), "4");
    txt.insert(QStringLiteral("plat"), plat.toUtf8());
    txt.insert(QStringLiteral("name"), name.toUtf8());
    s.txt = txt;
    return s;
}

inline BatchManifest manifestOf(std::vector<BatchFileEntry> files,
                                std::optional<QString> sender = QStringLiteral("Pixel 8")) {
    return BatchManifest(QStringLiteral("batch-1"), std::move(files), std::move(sender));
}

// An offer as the browser page makes one: no fingerprint and no key.
inline std::shared_ptr<IncomingRequest> browserOffer(BatchManifest manifest, QString browser,
                                                     std::optional<QString> text = std::nullopt) {
    auto request = std::make_shared<IncomingRequest>(std::move(manifest), QString());
    request->setBrowser(std::move(browser));
    if (text) request->setText(std::move(*text));
    return request;
}

// The root app over a fake DNS-SD, no subnet scan, an ephemeral receiver port and temporary folders.
struct AppFixture {
    QTemporaryDir dir;
    QSettings store{dir.filePath(QStringLiteral("prefs.ini")), QSettings::IniFormat};
    SettingsService settings{&store};
    IdentityService identity =
        IdentityService::initializeIn(dir.filePath(QStringLiteral("support")), QStringLiteral("Studio Linux"));
    std::shared_ptr<FakeDnsSd> dns = std::make_shared<FakeDnsSd>();
    std::unique_ptr<ZuvoApp> app;
    bool notifications = false;
    QString program; // empty: the test's own file, as the autostart entry's program
    bool logind = false; // the host's system bus is left alone unless a test names its own

    explicit AppFixture(bool onboardingSeen = true, quint16 port = 0, bool withNotifications = false,
                        bool withLogind = false)
        : notifications(withNotifications), logind(withLogind) {
        static bool themed = false;
        if (!themed) {
            ZuvoTheme::light().apply(*qApp);
            themed = true;
        }
        if (onboardingSeen) settings.setOnboardingSeen();
        start(port);
    }
    void start(quint16 port = 0) {
        AppEnvironment env;
        env.receiverPort = port;
        env.downloadsDir = dir.filePath(QStringLiteral("Downloads"));
        env.dnsSd = dns;
        env.scan = [](const LocalIdentity &, OneShot<>) -> QCoro::Task<std::vector<ProbedPeer>> { co_return {}; };
        env.notifications = notifications;
        env.statusIcon = false;
        env.configHome = dir.filePath(QStringLiteral("config"));
        env.program = program;
        // The host's firewall is left unasked; tests that want a firewall set their own.
        env.firewall.systemBus = false;
        env.firewall.ufwConf = dir.filePath(QStringLiteral("ufw.conf"));
        env.logind = logind;
        app = std::make_unique<ZuvoApp>(settings, identity, std::move(env));
        app->show();
        settle();
    }
    Navigator &nav() { return app->navigator(); }
    QWidget *top() { return nav().top(); }
    // Announces a device through the running browse.
    void addDevice(const QString &fp, const QString &name, const QString &host,
                   const QString &plat = QStringLiteral("linux")) {
        waitFor([&] { return dns->liveBrowses() == 1; }, std::chrono::seconds(10), "a running browse");
        dns->browse().notify(peerRecord(fp, name, host, plat), platform::DnsSdEvent::found);
        settle();
    }
    QDialog *topDialog() {
        const auto dialogs = nav().dialogs();
        return dialogs.isEmpty() ? nullptr : dialogs.back();
    }
};

} // namespace test
} // namespace zuvo
