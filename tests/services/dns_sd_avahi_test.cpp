// Needs a reachable avahi-daemon: run through scripts/with-avahi.sh (ctest does); skips otherwise.
#include "app/platform/dns_sd_avahi.h"
#include "app/services/discovery_service.h"
#include "app/services/lookup.h"
#include "test_support.h"

#include <QHostInfo>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace zuvo {
namespace {

using platform::DnsSdAvahi;
using platform::DnsSdEvent;
using platform::DnsSdService;
using test::waitFor;

// The tests below count events of this type, so another service announcing it on the same link
// would upset them.
const QString kTestType = QStringLiteral("_zuvotest._tcp");
// The address scripts/with-avahi.sh gives its link.
const QString kLinkAddress = QStringLiteral("10.231.200.1");

// Opens a browse and stops it again, so the probe leaves nothing running. Only a DnsSdException
// counts as "no daemon"; any other exception leaves the function and fails the test.
bool avahiReachable(DnsSdAvahi &dns) {
    try {
        auto b = test::run(dns.browse(QStringLiteral("_zuvoprobe._tcp"), std::nullopt));
        test::run(dns.stopBrowse(b));
        return true;
    } catch (const platform::DnsSdException &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return false;
    }
}

// A macro because GTEST_SKIP returns from the function it is written in: inside a helper it would
// end only the helper and the test would run on.
#define REQUIRE_AVAHI(dns)                                                                                             \
    if (!avahiReachable(dns)) GTEST_SKIP() << "no avahi-daemon reachable; run through scripts/with-avahi.sh"

// What a listener was told, kept by value and in order of arrival, so that a test can look at it
// after the callback has returned.
struct Event {
    DnsSdService service;
    DnsSdEvent kind;
};

TEST(DnsSdAvahi, RegisteredServiceIsFoundWithItsTxtAndLostWhenWithdrawn) {
    DnsSdAvahi dns;
    REQUIRE_AVAHI(dns);

    auto browse = test::run(dns.browse(kTestType, std::nullopt));
    std::vector<Event> events;
    // Listening starts before the service is registered, so the first entry is its arrival and not
    // some later change.
    browse->addListener([&](const DnsSdService &s, DnsSdEvent e) { events.push_back({s, e}); });

    // The length is given because the data starts with a NUL, where a plain C string would end.
    // The value also holds a byte that is not UTF-8 and an equals sign, the character that parts
    // key from value in a TXT record.
    const QByteArray binary("\x00\xff\x01=", 4);
    const platform::DnsSdTxtList txt = {
        {"fp", "0a1b2c3d"}, {"v", "4"},    {"plat", "linux"}, {"name", QString::fromUtf8("Zoë's device").toUtf8()},
        {"bin", binary},    {"empty", ""}, {"dup", "first"},  {"dup", "second"}};
    auto registration = test::run(dns.registerService(QString::fromUtf8("Zoë's device"), kTestType, 53317, txt, std::nullopt));
    EXPECT_EQ(registration->name(), QString::fromUtf8("Zoë's device"));

    // ASSERT and not EXPECT: the lines below index into events, which must not be empty by then.
    ASSERT_TRUE(waitFor([&] { return !events.empty(); })) << "not found";
    // The same instance over another protocol adds nothing; no event marks that it will not come.
    test::expectStaysFalse([&] { return events.size() > 1; }, std::chrono::milliseconds(300),
                           "a second event for one instance");
    ASSERT_EQ(events.size(), 1u);
    // A copy, since the lost event is appended to the same vector later and may move its elements,
    // leaving a reference dangling.
    const Event found = events[0];
    EXPECT_EQ(found.kind, DnsSdEvent::found);
    EXPECT_EQ(found.service.name, QString::fromUtf8("Zoë's device"));
    EXPECT_EQ(found.service.type, kTestType);
    ASSERT_TRUE(found.service.host.has_value());
    EXPECT_EQ(*found.service.host, QHostInfo::localHostName() + ".local");
    EXPECT_EQ(found.service.port, 53317);
    EXPECT_EQ(found.service.addresses, QStringList{kLinkAddress});
    ASSERT_TRUE(found.service.txt.has_value());
    // Builds the map a browser should see from the list that was registered. Of the two "dup"
    // entries only "first" goes in, while "empty" stays as a key with an empty value.
    platform::DnsSdTxtMap expected;
    for (const auto &[k, v] : txt) {
        if (!expected.contains(k)) expected.insert(k, v); // the first of a repeated key counts
    }
    EXPECT_EQ(*found.service.txt, expected);

    // The resolved host name leads to the link's address through the system resolver.
    EXPECT_EQ(test::run(resolveLocalHostname(*found.service.host)), kLinkAddress);

    test::run(dns.withdraw(registration));
    ASSERT_TRUE(waitFor([&] { return events.size() >= 2; })) << "not lost";
    EXPECT_EQ(events[1].kind, DnsSdEvent::lost);
    // The lost event has to describe the service just as the found event did, so a listener can
    // match the two by equality.
    EXPECT_EQ(events[1].service, found.service);

    test::run(dns.stopBrowse(browse));
}

TEST(DnsSdAvahi, StoppedBrowseHearsNothing) {
    DnsSdAvahi dns;
    REQUIRE_AVAHI(dns);

    auto browse = test::run(dns.browse(kTestType, std::nullopt));
    int heard = 0;
    // Attached while the browse is still live, so a count of zero at the end is due to the stop
    // and not to a missing listener.
    browse->addListener([&](const DnsSdService &, DnsSdEvent) { ++heard; });
    test::run(dns.stopBrowse(browse));
    test::run(dns.stopBrowse(browse)); // twice does nothing

    auto registration = test::run(dns.registerService("Quiet", kTestType, 53317, {{"fp", "0a1b2c3d"}}, std::nullopt));
    // A live browse of the same type finds the record: by then the stopped one would have heard it.
    auto witness = test::run(dns.browse(kTestType, std::nullopt));
    bool found = false;
    // The flag latches: once the service was found, later events of any kind leave it true.
    witness->addListener(
        [&](const DnsSdService &s, DnsSdEvent e) { found = found || (e == DnsSdEvent::found && s.name == "Quiet"); });
    ASSERT_TRUE(waitFor([&] { return found; })) << "not found by a live browse";
    EXPECT_EQ(heard, 0);
    test::run(dns.stopBrowse(witness));
    test::run(dns.withdraw(registration));
    // Withdrawing a second time must complete without an exception, as stopping a browse twice
    // does.
    test::run(dns.withdraw(registration));
}

TEST(DnsSdAvahi, SecondInstanceUnderATakenNameIsRenamed) {
    DnsSdAvahi first;
    REQUIRE_AVAHI(first);
    DnsSdAvahi second;

    // The first registration has finished before the second begins, so it is certain which of the
    // two keeps the plain name. Callers must therefore read name() from the registration and not
    // assume the name they asked for.
    auto a = test::run(first.registerService("Twin", kTestType, 53317, {{"fp", "00000001"}}, std::nullopt));
    auto b = test::run(second.registerService("Twin", kTestType, 53317, {{"fp", "00000002"}}, std::nullopt));
    EXPECT_EQ(a->name(), "Twin");
    EXPECT_EQ(b->name(), "Twin (2)");
    test::run(first.withdraw(a));
    test::run(second.withdraw(b));
}

TEST(DnsSdAvahi, TwoDiscoveryServicesSeeEachOther) {
    {
        // The probe has a scope of its own, so it is gone before the two services open their own
        // connections.
        DnsSdAvahi probe;
        REQUIRE_AVAHI(probe);
    }
    // Replaces the scan with one that finds nobody, so every device in the lists below must have
    // come through DNS-SD.
    const auto noScan = [](const LocalIdentity &, OneShot<>) -> QCoro::Task<std::vector<ProbedPeer>> {
        co_return std::vector<ProbedPeer>{};
    };
    auto alice = test::makeIdentity("Alice");
    auto bob = test::makeIdentity("Bob");
    DiscoveryService a(alice.identity, std::make_shared<DnsSdAvahi>(), noScan);
    DiscoveryService b(bob.identity, std::make_shared<DnsSdAvahi>(), noScan);
    // A dummy link is no local network by itself: named, both announce and browse on it alone.
    a.setInterfaceSetting({QStringLiteral("zavahi0")});
    b.setInterfaceSetting({QStringLiteral("zavahi0")});

    test::run(a.start());
    test::run(b.start());
    // Both services announce the same type on the same link, yet each list must hold exactly one
    // device: the other one, not itself.
    ASSERT_TRUE(waitFor([&] { return a.devices().size() == 1 && b.devices().size() == 1; }));

    const DiscoveredDevice seen = b.devices()[0];
    EXPECT_EQ(seen.name, "Alice");
    EXPECT_EQ(seen.fingerprint, alice.identity.fingerprint());
    EXPECT_EQ(seen.platform, "linux");
    EXPECT_EQ(seen.host, QHostInfo::localHostName() + ".local");
    EXPECT_EQ(seen.port, 53317);
    EXPECT_EQ(seen.transport, DeviceTransport::wifi);

    // Stopping empties the service's own list by the time stop() is done, so that is checked
    // without waiting. The other side learns of it only through the daemon and needs a wait.
    test::run(a.stop());
    EXPECT_TRUE(a.devices().isEmpty());
    ASSERT_TRUE(waitFor([&] { return b.devices().isEmpty(); })) << "Alice was not lost";

    // Disposed, both withdraw: a browse of their type sees them found, then lost.
    DnsSdAvahi watcherDns;
    auto watcher = test::run(watcherDns.browse(QString::fromLatin1(DiscoveryService::kServiceType), std::nullopt));
    int found = 0, lost = 0;
    // The conditional picks one of the two counters itself, not its value, so the increment lands
    // in the chosen variable.
    watcher->addListener([&](const DnsSdService &, DnsSdEvent e) { ++(e == DnsSdEvent::found ? found : lost); });
    test::run(a.restart());
    ASSERT_TRUE(waitFor([&] { return b.devices().size() == 1 && a.devices().size() == 1; }));
    // Both must have been found before they are disposed of: a service withdrawn before the
    // watcher saw it would give no lost event, and the last wait would time out.
    ASSERT_TRUE(waitFor([&] { return found >= 2; })) << "the watcher did not find both";
    a.dispose();
    b.dispose();
    ASSERT_TRUE(waitFor([&] { return lost >= 2; })) << "not withdrawn";
    test::run(watcherDns.stopBrowse(watcher));
}

} // namespace
} // namespace zuvo
