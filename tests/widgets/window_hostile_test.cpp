// The window against hostile senders over real loopback connections: the real receiver and
// the real offer dialogs. Each case checks how many dialogs are shown, that offers beyond
// what may wait are refused at once, that withdrawn offers take their dialogs with them, that
// no event-loop step takes long, and that the window still asks about the next offer.
#include "app/screens/incoming_request_dialog.h"
#include "app_test_support.h"
#include "protocol/batch.h"
#include "protocol/channel.h"
#include "app/text/display_text.h"
#include "protocol/manifest.h"
#include "protocol/wire.h"
#include "cut_batch.h"
#include "step_meter.h"

#include <QDirIterator>
#include <QFile>
#include <QHostAddress>
#include <QPushButton>
#include <QTcpSocket>
#include <qcoro/qcoroabstractsocket.h>
#include <qcoro/qcorotimer.h>

#include <malloc.h>

using namespace zuvo;
using namespace zuvo::test;
using namespace std::chrono_literals;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

qint64 residentKiB() {
    malloc_trim(0);
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').front().toLongLong();
    return 0;
}

// JSON string contents that stand for text of n characters at the most cost per byte: every
// character a \u escape of a right-to-left override.
QByteArray escapedOverrides(qsizetype n) {
    QByteArray out;
    out.reserve(n * 6);
    for (qsizetype i = 0; i < n; ++i) out += "\\u202e";
    return out;
}

// An offer written by hand, as a hostile sender would: names as JSON string contents.
QByteArray offer(const QByteArray &sender, const QList<QByteArray> &names) {
    QByteArray out = "{\"batchId\":\"b\",\"senderName\":\"" + sender + "\",\"files\":[";
    for (qsizetype i = 0; i < names.size(); ++i)
        out += (i ? ",{\"name\":\"" : "{\"name\":\"") + names[i] + "\",\"size\":1}";
    return out + "]}";
}

// A plain function, so that no initializer list lives in a coroutine frame.
QByteArray oneFileOffer(const QByteArray &sender, const QByteArray &name) { return offer(sender, {name}); }

// Room left in the largest frame for a name in an otherwise small offer.
constexpr qsizetype kNameRoom = qsizetype(kMaxPayload) - 100;

QList<QByteArray> manyFiles() {
    QList<QByteArray> names;
    for (int i = 0; i < int(kMaxBatchFiles); ++i) names << "IMG_" + QByteArray::number(i) + ".jpg";
    return names;
}

// One sender's connection, and what the receiver answered on it.
struct Peer {
    std::unique_ptr<EncryptedChannel> channel;
    bool refused = false; // answered at once with a refusal
    bool ended = false;
    QCoro::Task<void> watching;
};

QCoro::Task<void> watch(Peer &peer) {
    try {
        const Frame answer = co_await peer.channel->recv();
        peer.refused = answer.type == FrameType::batchAck && !BatchAck::fromBytes(answer.payload).accepted();
    } catch (...) {}
    peer.ended = true;
}

QCoro::Task<std::unique_ptr<EncryptedChannel>> connectTo(quint16 port, const LocalIdentity &identity) {
    auto socket = std::make_unique<QTcpSocket>();
    socket->connectToHost(QHostAddress::LocalHost, port);
    if (!co_await qCoro(socket.get()).waitForConnected(5s)) throw std::runtime_error("connect failed");
    auto channel = co_await EncryptedChannel::initiate(socket.get(), identity);
    socket.release(); // the channel's now
    co_return channel;
}

struct Case {
    const char *name;
    int senders; // devices, each with its own key
    int offersEach;
    QByteArray payload; // every offer
    bool withdraw; // each sender goes away right after its offer
    int dialogs; // shown once every offer has arrived
    int refused; // answered at once with a refusal
    QString shownSender; // the sender label's text as drawn, when a dialog shows
    QString shownSummary;
};

} // namespace

TEST(WindowHostile, OffersAreBoundedAndWithdrawnOffersCloseTheirDialogs) {
    const QByteArray bidi = "invoice\\u202efdp.exe";
    const QByteArray longSender = escapedOverrides(kNameRoom / 6);
    const std::vector<Case> cases{
        {"offer and disconnect, looped", 1, 48, offer("Looper", {"a.jpg"}), true, 0, 0, {}, {}},
        {"withdrawn offers with long sender names",
         1,
         20,
         offer(QByteArray(1'000'000, 'W'), {"a.jpg"}),
         true,
         0,
         0,
         {},
         {}},
        {"a 4 MiB file name", 1, 1, offer("Evil", {escapedOverrides(kNameRoom / 6)}), false, 0, 1, {}, {}},
        {"a 4 MiB file name of plain letters", 1, 1, offer("Evil", {QByteArray(kNameRoom, 'x')}), false, 0, 1, {}, {}},
        {"a 4 MiB sender name", 1, 1, offer(longSender, {"a.jpg"}), false, 1, 0, "\\u202e", "a.jpg"},
        {"the most files an offer lists", 1, 1, offer("Camera", manyFiles()), false, 1, 0, "Camera", "100,000 files"},
        {"bidirectional controls", 1, 1, offer(bidi, {bidi}), false, 1, 0, "invoice\\u202efdp.exe",
         "invoice\\u202efdp.exe"},
        {"many devices at once", 40, 1, offer("Crowd", {"a.jpg"}), false, kMaxPendingOffers, 40 - kMaxPendingOffers,
         "Crowd", "a.jpg"},
        {"one device, many offers", 1, 30, offer("Pusher", {"a.jpg"}), false, kMaxPendingOffers, 30 - kMaxPendingOffers,
         "Pusher", "a.jpg"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AppFixture f;
        const quint16 port = f.app->receiver().port();
        std::vector<TempIdentity> devices;
        for (int i = 0; i < c.senders; ++i) devices.push_back(makeIdentity(QStringLiteral("Device %1").arg(i)));
        std::vector<std::unique_ptr<Peer>> peers;
        const qint64 residentBefore = residentKiB();
        StepMeter steps;

        run(
            [&]() -> QCoro::Task<void> {
                for (int i = 0; i < c.offersEach; ++i) {
                    for (const TempIdentity &device : devices) {
                        auto peer = std::make_unique<Peer>();
                        peer->channel = co_await connectTo(port, device.identity);
                        co_await peer->channel->send(FrameType::batchManifest, c.payload);
                        if (c.withdraw) {
                            peer->channel->socket()->disconnectFromHost();
                            peer->ended = true;
                        } else {
                            peer->watching = watch(*peer);
                        }
                        peers.push_back(std::move(peer));
                    }
                }
                // Every offer is answered at once or shown; withdrawn ones end their connections.
                co_await until(
                    [&] {
                        if (c.withdraw) return f.app->receiver().connectionCount() == 0;
                        int refused = 0;
                        for (const auto &p : peers) refused += p->refused ? 1 : 0;
                        return refused + int(f.nav().dialogs().size()) >= c.dialogs + c.refused;
                    },
                    "every offer answered or shown", 60s);
                // And no more than those.
                co_await staysFalse(
                    [&] {
                        int refused = 0;
                        for (const auto &p : peers) refused += p->refused ? 1 : 0;
                        return refused > c.refused || int(f.nav().dialogs().size()) > c.dialogs;
                    },
                    "an offer answered or shown past the expected", 100ms);
            }(),
            120s);

        int refused = 0;
        for (const auto &p : peers) refused += p->refused ? 1 : 0;
        EXPECT_EQ(refused, c.refused);
        EXPECT_EQ(int(f.nav().dialogs().size()), c.dialogs);
        if (c.dialogs > 0) {
            QDialog *top = f.topDialog();
            const auto *sender = find<QLabel>(top, "sender");
            const auto *summary = find<QLabel>(top, "summary");
            if (c.shownSender.startsWith(QLatin1String("\\u202e"))) {
                EXPECT_TRUE(sender->text().startsWith(c.shownSender)) << sender->text().left(80).toStdString();
                EXPECT_LE(static_cast<const TextLabel *>(sender)->fullText().size(), kNameDisplayCap);
            } else {
                EXPECT_EQ(sender->text(), c.shownSender);
            }
            EXPECT_EQ(summary->text(), c.shownSummary);
            EXPECT_LE(top->width(), IncomingRequestDialog::kMaxWidth);
        }

        // Senders that go away take their dialogs with them, and free their places.
        for (const auto &p : peers) p->channel->abort();
        run(until(
            [&] {
                return f.nav().dialogs().isEmpty() && f.app->receiver().connectionCount() == 0 &&
                       std::all_of(peers.begin(), peers.end(), [](const auto &p) { return p->ended; });
            },
            "withdrawn dialogs closed"));
        peers.clear();
        settle();
        const qint64 longest = steps.longestMs();
        const qint64 grown = residentKiB() - residentBefore;
        std::printf("[ measure  ] %s: longest event-loop step %lld ms, resident memory %+lld KiB\n", c.name,
                    (long long)longest, (long long)grown);
        if (!kSanitized) {
            // The figures themselves are for the benchmark; these bounds catch a step of seconds
            // and memory kept per withdrawn offer.
            EXPECT_LT(longest, 250);
            EXPECT_LT(grown, 40 * 1024);
        }

        // And the next offer is asked about.
        run([&]() -> QCoro::Task<void> {
            auto next = co_await connectTo(port, devices.front().identity);
            co_await next->send(FrameType::batchManifest, oneFileOffer("Friend", "b.jpg"));
            co_await until([&] { return f.nav().dialogs().size() == 1; }, "the next offer's dialog");
            next->socket()->abort();
            co_await until([&] { return f.nav().dialogs().isEmpty(); }, "its dialog gone with it");
        }());
    }
}

// A dialog that has just appeared ignores clicks, so one aimed at the dialog beneath it
// never answers it; a moment later the same click does.
TEST(WindowHostile, ANewDialogTakesNoClickAtFirst) {
    AppFixture f;
    const TempIdentity device = makeIdentity(QStringLiteral("Phone"));
    std::unique_ptr<EncryptedChannel> channel;
    run([&]() -> QCoro::Task<void> {
        channel = co_await connectTo(f.app->receiver().port(), device.identity);
        co_await channel->send(FrameType::batchManifest, oneFileOffer("Phone", "a.jpg"));
        co_await until([&] { return f.topDialog() != nullptr; }, "the dialog");
    }());
    auto *dialog = static_cast<IncomingRequestDialog *>(f.topDialog());
    auto *accept = find<QPushButton>(dialog, "accept");
    QTest::mouseClick(accept, Qt::LeftButton);
    QTest::keyClick(accept, Qt::Key_Space);
    settle();
    EXPECT_FALSE(dialog->request()->isAnswered());

    const std::shared_ptr<IncomingRequest> request = dialog->request();
    dialog->setInputGuard(0ms);
    QTest::mouseClick(accept, Qt::LeftButton);
    settle();
    EXPECT_TRUE(request->isAnswered());
    run([&]() -> QCoro::Task<void> {
        const Frame ack = co_await channel->recv();
        EXPECT_TRUE(BatchAck::fromBytes(ack.payload).accepted());
        channel->socket()->abort();
    }());
}

// A trusted device's folder batch cut before its last file, with as many folders as an offer
// may make: while the receiver removes what it made for that file (walking every folder it
// made), the window still answers another device's hello and shows its offer; afterwards
// every file that came is saved and no folder the batch made is left empty.
TEST(WindowHostile, AFolderBatchCutShortIsCleanedUpWhileTheWindowAnswers) {
    const struct {
        const char *name;
        int tops;
        int depth;
    } cases[] = {
        {"a top folder per file, as many as an offer may make", kMaxOfferTopFolders, 1},
        {"fewer tops, ten deep", 7'500, 10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LE(c.tops * c.depth, kMaxOfferFolders);
        AppFixture f;
        const quint16 port = f.app->receiver().port();
        const TempIdentity camera = makeIdentity(QStringLiteral("Camera")),
                           laptop = makeIdentity(QStringLiteral("Laptop"));
        f.settings.trust(camera.identity.publicKey(), QStringLiteral("Camera"));
        const CutBatch batch = cutBatch(c.tops, c.depth, 1000);
        std::shared_ptr<IncomingTransfer> transfer;
        QObject::connect(&f.app->receiver(), &ReceiverService::incomingTransfer,
                         [&](std::shared_ptr<IncomingTransfer> t) { transfer = t; });
        QElapsedTimer clock;
        clock.start();
        StepMeter whole;
        std::optional<StepMeter> ending;
        bool cut = false;
        int hellos = 0;
        std::unique_ptr<EncryptedChannel> offerer;

        run(
            [&]() -> QCoro::Task<void> {
                const auto lastTaken = [&] { return transfer && transfer->currentIndex() == c.tops - 1; };
                QCoro::Task<void> sending = sendCut(port, camera.identity, batch, lastTaken, cut);
                co_await until([&] { return cut; }, "the cut", 60s);
                ending.emplace();
                // Another device, while the batch ends: its offer is shown, its hellos answered.
                offerer = co_await connectTo(port, laptop.identity);
                co_await offerer->send(FrameType::batchManifest, oneFileOffer("Laptop", "b.jpg"));
                do {
                    auto asking = co_await connectTo(port, laptop.identity);
                    co_await asking->send(FrameType::hello);
                    const Frame answer = co_await asking->recv();
                    EXPECT_EQ(answer.type, FrameType::helloAck);
                    asking->abort();
                    ++hellos;
                } while (!(transfer && transfer->done()));
                co_await until([&] { return f.nav().dialogs().size() == 1; }, "the other device's dialog");
                co_await std::move(sending);
                offerer->abort();
                co_await until([&] { return f.nav().dialogs().isEmpty() && f.app->receiver().connectionCount() == 0; },
                               "every connection ended");
            }(),
            120s);
        const qint64 longest = whole.longestMs(), longestEnding = ending ? ending->longestMs() : -1;
        std::printf("[ measure  ] %s: %d folders made, %lld ms in all; longest event-loop step %lld ms, "
                    "%lld ms while the batch ended (%d hellos answered meanwhile); %lld files saved\n",
                    c.name, c.tops * c.depth, (long long)clock.elapsed(), (long long)longest, (long long)longestEnding,
                    hellos, transfer ? (long long)transfer->savedPaths().size() : -1LL);

        ASSERT_TRUE(transfer && transfer->done());
        EXPECT_EQ(transfer->outcome(), TransferOutcome::failed);
        // The folders that stay are those of the saved files (the last one's, made and empty,
        // is gone, with those of the files the receiver had and never named), and none is empty.
        const QString root = f.app->receiver().receiveRoot();
        const QStringList saved = transfer->savedPaths();
        EXPECT_GT(saved.size(), 0);
        QStringList tops;
        for (const QString &path : saved) {
            ASSERT_EQ(QFileInfo(path).size(), 1000) << path.toStdString();
            tops << path.mid(root.size() + 1).section(QLatin1Char('/'), 0, 0);
        }
        tops.sort();
        QStringList left = namesIn(root);
        left.sort();
        EXPECT_EQ(left, tops);
        EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/Album %1").arg(c.tops - 1)));
        int folders = 0;
        QStringList empty;
        for (QDirIterator it(root, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
             it.hasNext();) {
            const QString dir = it.next();
            ++folders;
            if (QDir(dir).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) empty << dir;
        }
        EXPECT_TRUE(empty.isEmpty()) << empty.size() << " empty, first " << empty.value(0).toStdString();
        EXPECT_EQ(folders, int(saved.size()) * c.depth);
        if (!kSanitized) {
            // The figure itself is for the benchmark; this catches a clean-up of seconds on the loop.
            EXPECT_LT(longestEnding, 250);
        }
    }
}
