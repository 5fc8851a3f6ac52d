// The app and logind's stand-in on a private system bus: after a sleep the app announces itself
// again, looks for devices afresh and says it woke; an accepted receive holds off sleep.
#include "app_test_support.h"
#include "logind_double.h"

#include <gtest/gtest.h>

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
