// The app and logind's stand-in on a private system bus: after a sleep the app announces itself
// again, looks for devices afresh and says it woke; an accepted receive holds off sleep; a batch
// pausing after a lost connection goes again at once.
#include "app_test_support.h"
#include "drop_proxy.h"
#include "logind_double.h"
#include "protocol/crypto.h"
#include "receiver_fixture.h"

#include <QDateTime>
#include <gtest/gtest.h>

#include <functional>

using namespace zuvo;
using namespace zuvo::test;
using namespace std::chrono_literals;

TEST(AppSleep, AfterWakingTheAppAnnouncesAgainAndRescans) {
    PrivateSystemBus bus;
    LogindDouble logind(bus.address);
    ASSERT_TRUE(logind.start());
    AppFixture f(true, 0, false, true);
    ASSERT_TRUE(waitFor([&] { return f.dns->liveRegistrations() == 1 && f.dns->liveBrowses() == 1; }, 10s,
                        "the first announcement"));
    const size_t announced = f.dns->registrations.size();
    const size_t browsed = f.dns->browses.size();
    int woke = 0;
    QObject::connect(f.app.get(), &ZuvoApp::woke, [&] { ++woke; });

    logind.prepareForSleep(true);
    settle();
    EXPECT_EQ(woke, 0) << "going to sleep is no wake";
    logind.prepareForSleep(false);
    ASSERT_TRUE(waitFor([&] { return woke == 1; }, 10s, "woke"));
    ASSERT_TRUE(waitFor(
        [&] {
            return f.dns->registrations.size() > announced && f.dns->browses.size() > browsed &&
                   f.dns->liveRegistrations() == 1 && f.dns->liveBrowses() == 1;
        },
        10s, "a new announcement and browse"));
    EXPECT_EQ(f.dns->registrations.back()->instanceName, f.dns->registrations.front()->instanceName);
}

TEST(AppSleep, AnAcceptedReceiveHoldsOffSleepUntilItEnds) {
    PrivateSystemBus bus;
    LogindDouble logind(bus.address);
    ASSERT_TRUE(logind.start());
    AppFixture f(true, 0, false, true);
    f.app->keepAwake().setLinger(0ms);
    auto incoming = std::make_shared<StagedIncoming>(
        manifestOf({BatchFileEntry("a.jpg", 10), BatchFileEntry("b.jpg", 10), BatchFileEntry("c.jpg", 10)}));
    f.app->onIncomingTransfer(incoming);
    ASSERT_TRUE(waitFor([&] { return logind.heldReasons() == QStringList{"Receiving 3 files from Pixel 8"}; }, 10s,
                        "the inhibitor"));
    incoming->set(2, 30, true, {});
    EXPECT_TRUE(waitFor([&] { return logind.openCount() == 0; }, 10s, "the release"));
}

// A batch cut mid-way waits out a long pause before its next try; a wake from sleep, or a change
// of networks, has it go again at once, and it completes whole without a click.
TEST(AppSleep, ABatchPausedAfterADropGoesAgainAtOnceAfterAWakeOrANetworkChange) {
    struct Case {
        const char *label;
        std::function<void(AppFixture &, LogindDouble &)> pickUp;
    };
    const Case cases[] = {
        {"a wake",
         [](AppFixture &, LogindDouble &logind) {
             logind.prepareForSleep(true);
             logind.prepareForSleep(false);
         }},
        {"a change of networks", [](AppFixture &f, LogindDouble &) { f.app->rediscover(false); }},
    };
    PrivateSystemBus bus;
    LogindDouble logind(bus.address);
    ASSERT_TRUE(logind.start());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        AppFixture f(true, 0, false, true);
        ReceiverFixture<ReceiverService> receiver(QStringLiteral("Receiver Mac"));
        DropProxy proxy(receiver.port(), 3'000'000, DropProxy::Drop::cut);
        // Far longer than any wait below: only the pick-up can end it in time.
        f.app->transfer().setFirstBackoff(10 * 60 * 1000);
        const QByteArray data = crypto::randomBytes(12 * 1024 * 1024 + 7);
        const QString path = writeFile(f.dir.filePath(QStringLiteral("film.mov")), data);
        auto sent = f.app->transfer().startBatch({{path, QStringLiteral("film.mov"), std::nullopt}},
                                                 TransferTarget(QStringLiteral("Receiver Mac"),
                                                                QStringLiteral("127.0.0.1"), proxy.port()));
        ASSERT_TRUE(waitFor([&] { return sent->state() == TransferState::retrying; }, 10s, "the pause after the cut"));
        EXPECT_GT(sent->retryAtMillis() - QDateTime::currentMSecsSinceEpoch(), 60'000) << "a long pause";
        EXPECT_TRUE(proxy.dropped);
        c.pickUp(f, logind);
        ASSERT_TRUE(waitFor([&] { return isFinal(sent->state()); }, 20s, "the batch's end"));
        EXPECT_EQ(sent->state(), TransferState::completed) << sent->errorText().toStdString();
        EXPECT_EQ(proxy.connections, 2);
        ASSERT_EQ(proxy.forwarded().size(), 2u);
        EXPECT_LT(proxy.forwarded()[1], data.size()) << "resumed from what arrived";
        ASSERT_TRUE(waitFor([&] { return receiver.transfers.size() == 2 && receiver.transfers[1]->done(); }, 10s,
                            "the receiver's end"));
        ASSERT_EQ(receiver.transfers[1]->savedPaths().size(), 1);
        EXPECT_EQ(readFile(receiver.transfers[1]->savedPaths()[0]), data);
    }
}
