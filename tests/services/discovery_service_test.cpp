/*
 * Tests peer discovery and host name resolution against scripted network parts. The fixture builds
 * a DiscoveryService on a fake DNS-SD layer and on scans that stay suspended until a test
 * completes them, so the test sets the order in which records, scan results, stops and restarts
 * arrive. Records enter through a browse or straight through _onService; the effects are read from
 * devices(), from the changed signal and from log lines captured on stderr. The tests of
 * remembered devices probe a real receiver on loopback. The closing tests run
 * resolveLocalHostname, mostly with a look-up that notes what it was asked.
 */
#include "app/platform/dns_sd_avahi.h"
#include "app/services/discovery_service.h"
#include "app/services/lookup.h"
#include "fake_dns_sd.h"
#include "receiver_fixture.h"
#include "test_support.h"

#include <QNetworkInterface>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zuvo {
namespace {

using platform::DnsSdEvent;
using platform::DnsSdService;
using platform::DnsSdTxtMap;
using test::FakeDnsSd;

// Makes the listed members public so that tests can call single steps without a browse or a scan.
// A using-declaration cannot reach private members, so these have to stay at least protected in
// DiscoveryService.
class TestDiscovery : public DiscoveryService {
public:
    using DiscoveryService::_decodeTxt;
    using DiscoveryService::_normalizeName;
    using DiscoveryService::_onService;
    using DiscoveryService::_runSubnetScan;
    using DiscoveryService::DiscoveryService;
};

// Scans that end when the test says so.
struct FakeScans {
    // Shared by the list below and the suspended scan. The cancel token is kept for tests to look
    // at; nothing here waits on it, so a cancelled scan stays suspended until its result is
    // completed, as a slow real scan might.
    struct Call {
        QString fingerprint;
        OneShot<> cancel;
        OneShot<std::optional<std::vector<ProbedPeer>>> result; // nothing: the scan fails
    };
    // In the order the scans were started: index 0 is the first one, and size() - 1 is the scan of
    // the latest start or restart.
    std::vector<std::shared_ptr<Call>> calls;

    // Ends the scans a test left running, so that none stays suspended.
    ~FakeScans() {
        // Scans that a test finished or failed are completed here a second time, so this relies on
        // OneShot accepting a repeated completion.
        for (auto &call : calls) call->result.complete(std::vector<ProbedPeer>{});
    }

    // A coroutine copies its by-value parameters into its frame, so the shared pointer keeps the
    // call alive while the scan is suspended. An empty optional turns into an exception, which is
    // how a scan reports failure to the service.
    static QCoro::Task<std::vector<ProbedPeer>> wait(std::shared_ptr<Call> call) {
        auto result = co_await call->result;
        if (!result) throw std::runtime_error("Bad state: interfaces unreadable");
        co_return *result;
    }

    // The lambda keeps a raw pointer to this object, so the FakeScans must outlive the services
    // that use it. It is not a coroutine itself: it stores the call at once, before anything
    // suspends, and a test can look at calls as soon as start has returned.
    DiscoveryService::ScanFunction function() {
        return [this](const LocalIdentity &identity, OneShot<> cancel) {
            auto call = std::make_shared<Call>();
            call->fingerprint = identity.fingerprint();
            call->cancel = std::move(cancel);
            calls.push_back(call);
            return wait(call);
        };
    }
    void finish(std::size_t index, std::vector<ProbedPeer> peers) {
        calls.at(index)->result.complete(std::move(peers));
    }
    void fail(std::size_t index) { calls.at(index)->result.complete(std::nullopt); }
};

// A missing host stands for a record that is not resolved yet, and a missing txt leaves the field
// unset, which is not the same as an empty map. The tests use both to check that incomplete
// records are ignored.
DnsSdService record(const QString &instance, std::optional<QString> host,
                    std::optional<std::map<QString, QByteArray>> txt) {
    DnsSdService s;
    s.name = instance;
    s.type = QStringLiteral("_orunzuvo._tcp");
    s.domain = QStringLiteral("local");
    s.host = std::move(host);
    s.port = 53317;
    if (txt) {
        DnsSdTxtMap map;
        for (const auto &[k, v] : *txt) map.insert(k, v);
        s.txt = map;
    }
    return s;
}

// The name serves as instance name and as TXT name. A null QString given as host still fills the
// optional, so the "no host" case tests an empty host and not an unresolved one.
DnsSdService peer(const QString &fp, const QString &name, const QString &host, const QString &plat = "linux") {
    return record(name, host,
                  std::map<QString, QByteArray>{
                      {"fp", fp.toUtf8()}, {"v", "4"}, {"plat", plat.toUtf8()}, {"name", name.toUtf8()}});
}

// A record that also carries the full fingerprint, from instance.
DnsSdService announced(const QString &instance, const QString &full, const QString &host,
                       const QStringList &addresses = {}) {
    // The short fp is cut from the full fingerprint, so the two agree. The TXT name stays "Pixel"
    // whatever the instance is called, which lets a test change the instance alone.
    auto s =
        record(instance, host,
               std::map<QString, QByteArray>{{"fp", full.left(8).toUtf8()}, {"name", "Pixel"}, {"fpf", full.toUtf8()}});
    s.addresses = addresses;
    return s;
}

ProbedPeer probed(const QString &fp, const QString &name, const QString &host, const QString &plat = "android",
                  const QString &full = {}) {
    // ProbedPeer is filled by position, with the host and port first, while this helper takes the
    // fingerprint first. A new field in the struct must keep the two in step.
    return ProbedPeer{host, 53317, fp, name, plat, full};
}

// 64 hex digits that begin with fp, the rest made of tail.
QString fullOf(const QString &fp, QChar tail) { return fp + QString(56, tail); }

QStringList hostsOf(const QList<DiscoveredDevice> &devices) {
    QStringList out;
    for (const auto &d : devices) out << d.fingerprint + "@" + d.host;
    return out;
}

// "fp@host/" and the full fingerprint's last digit, or "-" without one.
QStringList keysOf(const QList<DiscoveredDevice> &devices) {
    QStringList out;
    for (const auto &d : devices)
        out << d.fingerprint + "@" + d.host + "/" + (d.fullFingerprint.isEmpty() ? "-" : d.fullFingerprint.right(1));
    return out;
}

// The captured lines without the one naming the interfaces, which depends on the test host.
QStringList lines(const std::string &captured) {
    // Skipping empty parts drops the piece after the last line break, so the result has one entry
    // for each line with text and can be compared with a plain list.
    QStringList out = QString::fromStdString(captured).split('\n', Qt::SkipEmptyParts);
    out.removeIf([](const QString &line) { return line.startsWith("[discovery] interfaces: "); });
    return out;
}

class DiscoveryServiceTest : public ::testing::Test {
protected:
    // The service is built but not started, and the spy is attached before any start, so a test
    // that starts the service itself also counts the signals of the start.
    void SetUp() override {
        own = test::makeIdentity(QStringLiteral("My Mac"));
        fingerprint = own.identity.fingerprint();
        service = std::make_unique<TestDiscovery>(own.identity, dns, scans.function());
        spy = std::make_unique<QSignalSpy>(service.get(), &DiscoveryService::changed);
    }

    // Starts the service and clears what starting left behind.
    void startQuietly() {
        // Google Test allows one stderr capture at a time, so this must be called before a test
        // opens its own capture or after it has read it.
        testing::internal::CaptureStderr();
        test::run(service->start());
        testing::internal::GetCapturedStderr();
        // A start emits changed twice. Clearing the spy lets a test count from zero.
        spy->clear();
    }

    test::TempIdentity own;
    QString fingerprint;
    std::shared_ptr<FakeDnsSd> dns = std::make_shared<FakeDnsSd>();
    // Declared before the service because members are destroyed in reverse order: the service,
    // which holds a pointer to this object through function(), goes first. The destructor here
    // then ends the leftover scans after the service is gone.
    FakeScans scans;
    std::unique_ptr<TestDiscovery> service;
    std::unique_ptr<QSignalSpy> spy;
};

// DNS-SD responders may add " (2)" to an instance name that is already taken, and the service must
// still recognise its own name then. One group goes, with the space before it, and the ends are
// trimmed: "Alice (1) (2)" becomes "Alice (1)". Text has to stand before the group, so "(3)" stays
// whole.
TEST(DiscoveryNames, NormalizeNameRemovesOneTrailingNumberGroup) {
    const std::vector<std::pair<QString, QString>> cases = {
        {"Alice's Mac", "Alice's Mac"},
        {"Alice's Mac (2)", "Alice's Mac"},
        {"Alice  (12)  ", "Alice"},
        {"Alice\t(3)", "Alice"},
        {"Alice(2)", "Alice(2)"},
        {"Alice (two)", "Alice (two)"},
        {"Alice (2a)", "Alice (2a)"},
        {"Alice ()", "Alice ()"},
        {"(3)", "(3)"},
        {" (2)", "(2)"},
        {"Alice (1) (2)", "Alice (1)"},
        {"Alice (2) x", "Alice (2) x"},
        {"  Alice  ", "Alice"},
        {"", ""},
        {"   ", ""},
        {QString::fromUtf8("Zoë (4)"), QString::fromUtf8("Zoë")},
        {QString::fromUtf8("Alice (\u0663)"), QString::fromUtf8("Alice (\u0663)")}, // only ASCII digits count
        {"Line\nTwo (2)", "Line\nTwo (2)"}, // '.' stops at a line break
    };
    for (const auto &[input, expected] : cases) {
        EXPECT_EQ(TestDiscovery::_normalizeName(input), expected) << input.toStdString();
    }
}

TEST(DiscoveryNames, DecodeTxtNeverFails) {
    // Some literals are split in two because a hex escape takes in as many hex digits as follow
    // it: "\xffb" would be read as one oversized value instead of the byte 0xff and the letter b.
    const std::vector<std::pair<std::optional<QByteArray>, std::optional<QString>>> cases = {
        {std::nullopt, std::nullopt},
        {QByteArray(), std::nullopt},
        {QByteArray("abc"), QStringLiteral("abc")},
        {QByteArray("Zo\xc3\xab"), QString::fromUtf8("Zoë")},
        {QByteArray("a\xff"
                    "b"),
         QString::fromUtf8("a\xef\xbf\xbd"
                           "b")},
        {QByteArray("\xc3"), QString(QChar(0xFFFD))},
    };
    // An empty value counts as no value. Malformed bytes turn into U+FFFD instead of failing the
    // whole record, as with the lone lead byte 0xc3, which gives one replacement character.
    for (const auto &[bytes, expected] : cases) {
        EXPECT_EQ(TestDiscovery::_decodeTxt(bytes), expected) << (bytes ? bytes->toHex().toStdString() : "none");
    }
}

// Checks one whole start: the service registers itself, then browses, then launches a scan without
// waiting for it to end.
TEST_F(DiscoveryServiceTest, StartRegistersBrowsesAndScans) {
    testing::internal::CaptureStderr();
    test::run(service->start());
    const QStringList log = lines(testing::internal::GetCapturedStderr());

    ASSERT_EQ(dns->registrations.size(), 1u);
    const auto &r = *dns->registrations[0];
    EXPECT_EQ(r.instanceName, "My Mac");
    EXPECT_EQ(r.type, "_orunzuvo._tcp");
    EXPECT_EQ(r.port, 53317);
    // The comparison covers the order of the entries too, since the TXT data is a list. The record
    // carries the short fingerprint as fp and the full one as fpf.
    const platform::DnsSdTxtList expectedTxt = {{"fp", fingerprint.toUtf8()},
                                                {"v", "4"},
                                                {"plat", "linux"},
                                                {"name", "My Mac"},
                                                {"fpf", own.identity.fullFingerprint().toUtf8()},
                                                {"features", "text"}};
    EXPECT_EQ(r.txt, expectedTxt);
    EXPECT_EQ(own.identity.fullFingerprint().left(8), fingerprint);

    ASSERT_EQ(dns->browses.size(), 1u);
    EXPECT_EQ(dns->browses[0]->type, "_orunzuvo._tcp");
    EXPECT_EQ(dns->browses[0]->listenerCount(), 1u);
    EXPECT_EQ(dns->calls, (std::vector<QString>{"register", "browse"}));

    EXPECT_EQ(log, QStringList({"[discovery] registered \"My Mac\" fp=" + fingerprint + " port=53317",
                                "[discovery] browsing for _orunzuvo._tcp"}));
    // The failure tests below also expect two signals, so the count belongs to the start as such
    // and not to the steps that succeeded.
    EXPECT_EQ(spy->count(), 2);
    ASSERT_EQ(scans.calls.size(), 1u);
    EXPECT_EQ(scans.calls[0]->fingerprint, fingerprint);
    // start has returned while the scan is still suspended, and it left the scan's cancel token
    // untouched.
    EXPECT_FALSE(scans.calls[0]->cancel.isCompleted());

    // Running: a second start does nothing at all.
    test::run(service->start());
    EXPECT_EQ(dns->calls.size(), 2u);
    EXPECT_EQ(scans.calls.size(), 1u);
    EXPECT_EQ(spy->count(), 2);
}

TEST_F(DiscoveryServiceTest, RegistrationFailureLeavesBrowsingWorking) {
    dns->registerError = "daemon not running";
    testing::internal::CaptureStderr();
    test::run(service->start());
    // The failure is logged with a stack trace of unknown length. The lines are therefore joined
    // and only the beginning and the end of the text are compared.
    const QString out = lines(testing::internal::GetCapturedStderr()).join('\n') + '\n';

    EXPECT_TRUE(out.startsWith("[discovery] register FAILED: DnsSdException: daemon not running\n#0 "))
        << out.toStdString();
    EXPECT_TRUE(out.endsWith("[discovery] browsing for _orunzuvo._tcp\n")) << out.toStdString();
    EXPECT_EQ(spy->count(), 2);
    // The failed registration did not end the start: the browse is live and a scan was launched.
    EXPECT_EQ(dns->liveBrowses(), 1);
    EXPECT_EQ(scans.calls.size(), 1u);

    // Half running still counts as running.
    test::run(service->start());
    // The fake notes a call even when it fails, so "register" is in the list. A second start that
    // retried the registration would add another one.
    EXPECT_EQ(dns->calls, (std::vector<QString>{"register", "browse"}));
}

// Scoped ZUVO_INTERFACES.
struct InterfacesVariable {
    // The variable has to be in place while start runs, so the object is created before the
    // service and lives to the end of the loop body. The destructor removes the variable and does
    // not bring back an earlier value.
    explicit InterfacesVariable(const char *value) { qputenv("ZUVO_INTERFACES", value); }
    ~InterfacesVariable() { qunsetenv("ZUVO_INTERFACES"); }
};

TEST_F(DiscoveryServiceTest, AnnouncesAndBrowsesOnTheChosenInterfacesOnly) {
    struct Case {
        const char *variable;
        QStringList setting;
        // No value means no restriction at all, while an empty vector means not a single
        // interface. "all" gives the first, and an unknown interface name gives the second.
        platform::DnsSdInterfaces on;
        QString logged;
    };
    // The index of loopback is looked up on the running host, since the expected lists hold
    // interface indexes and not names.
    const int lo = int(QNetworkInterface::interfaceIndexFromName("lo"));
    const std::vector<Case> cases = {
        {"lo", {}, std::vector<int>{lo}, "[discovery] interfaces: lo"},
        {"no-such-interface", {}, std::vector<int>{}, "[discovery] interfaces: none"},
        {"all", {}, std::nullopt, "[discovery] interfaces: all"},
        {"", {"lo"}, std::vector<int>{lo}, "[discovery] interfaces: lo"},
        {"all", {"lo"}, std::nullopt, "[discovery] interfaces: all"}, // the variable overrides the setting
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.variable) + " / " + c.setting.join(',').toStdString());
        const InterfacesVariable variable(c.variable);
        // A new fake for each case keeps the registration and the browse at index 0, whatever the
        // cases before it did.
        auto dnsHere = std::make_shared<FakeDnsSd>();
        TestDiscovery s(own.identity, dnsHere, scans.function());
        s.setInterfaceSetting(c.setting);
        testing::internal::CaptureStderr();
        test::run(s.start());
        // The raw text is used here because lines() removes the very line this test is about.
        const QString out = QString::fromStdString(testing::internal::GetCapturedStderr());
        ASSERT_EQ(dnsHere->registrations.size(), 1u);
        ASSERT_EQ(dnsHere->browses.size(), 1u);
        EXPECT_EQ(dnsHere->registrations[0]->on, c.on);
        EXPECT_EQ(dnsHere->browses[0]->on, c.on);
        // For "all" the line break is part of the expected start, so nothing may follow the word.
        // In the other cases the line may go on after the names. Wrapping "all" in std::string
        // compares the text; two char pointers would be compared by address.
        EXPECT_TRUE(out.startsWith(c.logged + (c.variable == std::string("all") ? "\n" : ""))) << out.toStdString();
    }
}

TEST_F(DiscoveryServiceTest, WithoutAnAvahiDaemonOneSentenceAndTheScanGoesOn) {
    // The test namespace has a private /run: no system bus, no daemon.
    auto avahi = std::make_shared<platform::DnsSdAvahi>();
    try {
        // A trial browse finds out whether a daemon can be reached. If it works, the test is
        // skipped, since its subject is the absence of a daemon. Only the "unavailable" exception
        // lets the test go on; another error makes it fail.
        test::run(avahi->browse(QStringLiteral("_zuvoprobe._tcp"), std::nullopt));
        GTEST_SKIP() << "an Avahi daemon is reachable here";
    } catch (const platform::DnsSdUnavailableException &) {}
    TestDiscovery s(own.identity, avahi, scans.function());
    testing::internal::CaptureStderr();
    test::run(s.start());
    const QStringList log = lines(testing::internal::GetCapturedStderr());
    // The single line stands in place of separate failures for the registration and the browse,
    // and it comes without a stack trace. The scan then has to find peers alone.
    EXPECT_EQ(log, QStringList{"[discovery] DNS-SD is unavailable (no Avahi daemon); scanning the local network only"});
    EXPECT_EQ(scans.calls.size(), 1u);
}

TEST_F(DiscoveryServiceTest, BrowseFailureLeavesRegistration) {
    // A browse can fail by throwing or by returning without a handle. Both must end in a logged
    // failure with a trace and leave the registration alive.
    for (bool nothing : {false, true}) {
        SCOPED_TRACE(nothing ? "no handle" : "thrown");
        auto dnsHere = std::make_shared<FakeDnsSd>();
        dnsHere->browseError = nothing ? std::nullopt : std::optional<std::string>("browse refused");
        dnsHere->browseYieldsNothing = nothing;
        TestDiscovery s(own.identity, dnsHere, scans.function());
        QSignalSpy changes(&s, &DiscoveryService::changed);

        testing::internal::CaptureStderr();
        test::run(s.start());
        const QStringList log = lines(testing::internal::GetCapturedStderr());

        // One line for the registration, one for the failure and at least one line of the trace.
        // This is an assertion because the checks below read the list by index.
        ASSERT_GE(log.size(), 3);
        EXPECT_EQ(log[0], "[discovery] registered \"My Mac\" fp=" + fingerprint + " port=53317");
        EXPECT_EQ(log[1], nothing ? QString("[discovery] browse FAILED: Bad state: no browse handle")
                                  : QString("[discovery] browse FAILED: DnsSdException: browse refused"));
        EXPECT_TRUE(log[2].startsWith("#0 "));
        EXPECT_EQ(changes.count(), 2);
        EXPECT_EQ(dnsHere->liveRegistrations(), 1);
    }
}

struct FoundCase {
    const char *label;
    DnsSdService service;
    std::optional<DiscoveredDevice> expected; // nothing: ignored
};

TEST_F(DiscoveryServiceTest, FoundNotificationsBuildDevicesOrAreIgnored) {
    const QString other = "0a1b2c3d";
    using Txt = std::map<QString, QByteArray>;
    // Builds the expected device with the fingerprint and the port that the cases share. The name,
    // host, platform and transport are left to the case.
    const auto device = [&](QString name, QString host, QString plat, DeviceTransport t, QString full = {}) {
        return DiscoveredDevice{name, host, 53317, other, plat, t, full};
    };
    const QString full = fullOf(other, 'e');
    // These records have no plat entry, so the platform of the devices expected from them is
    // "unknown".
    const auto withFull = [&](QByteArray fpf, QString fp = {}) {
        return record("Phone", "p.local",
                      Txt{{"fp", (fp.isEmpty() ? other : fp).toUtf8()}, {"name", "Phone"}, {"fpf", fpf}});
    };
    // A record needs a fingerprint and a host, and it must not be the service's own. Its own are
    // known by the fingerprint, or by the TXT name or instance name once normalised: "My Mac (3)"
    // is reduced to "My Mac" and dropped even with another fingerprint. Capitals count, so "my
    // mac" is listed. A device is taken as USB by its numeric address; a host name that begins
    // with the same digits stays wifi.
    std::vector<FoundCase> cases = {
        {"no TXT", record("Phone", "phone.local.", std::nullopt), std::nullopt},
        {"no fp", record("Phone", "phone.local.", Txt{{"name", "Phone"}}), std::nullopt},
        {"empty fp", record("Phone", "phone.local.", Txt{{"fp", ""}, {"name", "Phone"}}), std::nullopt},
        {"own fp", peer(fingerprint, "Elsewhere", "x.local."), std::nullopt},
        {"own name renamed", peer(other, "My Mac (3)", "x.local."), std::nullopt},
        {"own instance name", record("My Mac (2)", "x.local.", Txt{{"fp", other.toUtf8()}}), std::nullopt},
        {"own name other case", peer(other, "my mac", "x.local."),
         device("my mac", "x.local.", "linux", DeviceTransport::wifi)},
        {"no host", peer(other, "Phone", QString()), std::nullopt},
        {"unresolved", record("Phone", std::nullopt, Txt{{"fp", other.toUtf8()}}), std::nullopt},
        {"full", peer(other, "Phone", "phone.local.", "android-14"),
         device("Phone", "phone.local.", "android-14", DeviceTransport::wifi)},
        {"name from instance", record("Tablet", "t.local", Txt{{"fp", other.toUtf8()}, {"plat", "ios"}}),
         device("Tablet", "t.local", "ios", DeviceTransport::wifi)},
        {"empty TXT name", record("Tablet", "t.local", Txt{{"fp", other.toUtf8()}, {"name", ""}}),
         device("Tablet", "t.local", "unknown", DeviceTransport::wifi)},
        {"no name at all", record("", "t.local", Txt{{"fp", other.toUtf8()}}),
         device("Unknown", "t.local", "unknown", DeviceTransport::wifi)},
        {"bad UTF-8 name", record("x", "t.local", Txt{{"fp", other.toUtf8()}, {"name", "A\xff"}}),
         device(QString("A") + QChar(0xFFFD), "t.local", "unknown", DeviceTransport::wifi)},
        {"tether address", peer(other, "Phone", "192.168.42.129"),
         device("Phone", "192.168.42.129", "linux", DeviceTransport::usb)},
        {"tether-like name", peer(other, "Phone", "192.168.42.phone.local"),
         device("Phone", "192.168.42.phone.local", "linux", DeviceTransport::wifi)},
    };
    // The lambda is called on the spot to change one field of an otherwise normal record. The
    // device must still be listed with port 53317, not 9999.
    cases.push_back({"advertised port ignored",
                     [&] {
                         auto s = peer(other, "Phone", "p.local");
                         s.port = 9999;
                         return s;
                     }(),
                     device("Phone", "p.local", "linux", DeviceTransport::wifi)});
    // A full fingerprint must have 64 hex digits and begin with fp, or the whole record is
    // dropped; capitals are lowered, and an empty value counts as absent. In the last case the
    // eight digits are the service's own but the full key differs, so the record belongs to
    // another device and is listed.
    const std::vector<FoundCase> fullCases = {
        {"full fingerprint", withFull(full.toUtf8()),
         device("Phone", "p.local", "unknown", DeviceTransport::wifi, full)},
        {"full fingerprint in capitals", withFull(full.toUpper().toUtf8()),
         device("Phone", "p.local", "unknown", DeviceTransport::wifi, full)},
        {"empty full fingerprint", withFull(""), device("Phone", "p.local", "unknown", DeviceTransport::wifi)},
        {"full fingerprint of another fp", withFull(fullOf("0a1b2c3e", 'e').toUtf8()), std::nullopt},
        {"full fingerprint too short", withFull(full.left(63).toUtf8()), std::nullopt},
        {"full fingerprint too long", withFull((full + "e").toUtf8()), std::nullopt},
        {"full fingerprint not hex", withFull((full.left(63) + "g").toUtf8()), std::nullopt},
        {"own full fingerprint", withFull(own.identity.fullFingerprint().toUtf8(), fingerprint), std::nullopt},
        {"own 8 digits, another key", withFull(fullOf(fingerprint, 'e').toUtf8(), fingerprint),
         DiscoveredDevice{"Phone", "p.local", 53317, fingerprint, "unknown", DeviceTransport::wifi,
                          fullOf(fingerprint, 'e')}},
    };
    cases.insert(cases.end(), fullCases.begin(), fullCases.end());
    // Texts are sent in an offer only to a device whose record says it takes them.
    const auto withFeatures = [&](QByteArray features) {
        auto s = peer(other, "Phone", "p.local");
        // peer() fills the TXT map, so the optional can be used here without a check.
        s.txt->insert("features", features);
        return s;
    };
    const auto texts = [&](bool understands) {
        DiscoveredDevice d = device("Phone", "p.local", "linux", DeviceTransport::wifi);
        d.understandsText = understands;
        return d;
    };
    // The value is a comma-separated list with optional spaces, and whole entries are compared:
    // "later, text" contains the entry "text", while "texts" does not.
    const std::vector<FoundCase> featureCases = {
        {"takes texts", withFeatures("text"), texts(true)},
        {"takes texts among other features", withFeatures("later, text"), texts(true)},
        {"another feature only", withFeatures("texts"), texts(false)},
        {"empty features", withFeatures(""), texts(false)},
    };
    cases.insert(cases.end(), featureCases.begin(), featureCases.end());

    for (const FoundCase &c : cases) {
        SCOPED_TRACE(c.label);
        // A new service for each case that is never started. The record goes straight into
        // _onService, so the signal count and the log show the effect of this one call.
        TestDiscovery s(own.identity, std::make_shared<FakeDnsSd>(), scans.function());
        QSignalSpy changes(&s, &DiscoveryService::changed);
        testing::internal::CaptureStderr();
        s._onService(c.service, DnsSdEvent::found);
        const QStringList log = lines(testing::internal::GetCapturedStderr());
        // An ignored record leaves no trace at all: no device, no signal and no log line.
        if (!c.expected) {
            EXPECT_TRUE(s.devices().isEmpty());
            EXPECT_EQ(changes.count(), 0);
            EXPECT_TRUE(log.isEmpty());
            continue;
        }
        ASSERT_EQ(s.devices().size(), 1);
        const DiscoveredDevice d = s.devices()[0];
        EXPECT_EQ(d.name, c.expected->name);
        EXPECT_EQ(d.host, c.expected->host);
        EXPECT_EQ(d.port, 53317);
        EXPECT_EQ(d.fingerprint, c.expected->fingerprint);
        EXPECT_EQ(d.fullFingerprint, c.expected->fullFingerprint);
        EXPECT_EQ(d.platform, c.expected->platform);
        EXPECT_EQ(d.transport, c.expected->transport);
        EXPECT_EQ(d.understandsText, c.expected->understandsText);
        EXPECT_EQ(changes.count(), 1);
        EXPECT_EQ(log, QStringList({"[discovery] saw " + d.name + " (" + d.platform + ") at " + d.host + ":53317"}));
    }
}

TEST_F(DiscoveryServiceTest, FoundAgainAndLostThroughTheBrowse) {
    startQuietly();
    // This is the browse that start opened; notify delivers a record to its listeners as the
    // DNS-SD layer would.
    auto &browse = dns->browse();

    testing::internal::CaptureStderr();
    browse.notify(peer("aaaaaaaa", "A", "a.local."), DnsSdEvent::found);
    browse.notify(peer("bbbbbbbb", "B", "b.local."), DnsSdEvent::found);
    browse.notify(peer("cccccccc", "C", "c.local."), DnsSdEvent::found);
    EXPECT_EQ(spy->count(), 3);

    // Same host, new name and platform: nothing changes, nobody hears of it.
    browse.notify(peer("bbbbbbbb", "B renamed", "b.local.", "macos"), DnsSdEvent::found);
    EXPECT_EQ(spy->count(), 3);
    // The first record of a fingerprint at a host decides the name and the platform, so a repeated
    // announcement cannot rename an entry that the user already sees.
    EXPECT_EQ(service->devices()[1].name, "B");

    // Another host: a device of its own; B keeps its place and its address.
    browse.notify(peer("bbbbbbbb", "B2", "b2.local."), DnsSdEvent::found);
    EXPECT_EQ(spy->count(), 4);
    EXPECT_EQ(hostsOf(service->devices()),
              QStringList({"aaaaaaaa@a.local.", "bbbbbbbb@b.local.", "cccccccc@c.local.", "bbbbbbbb@b2.local."}));
    EXPECT_EQ(service->devices()[1].name, "B");
    EXPECT_EQ(service->devices()[3].name, "B2");

    // Lost by instance and fingerprint; unknown or fingerprint-less losses change nothing.
    browse.notify(peer("aaaaaaaa", "A", "a.local."), DnsSdEvent::lost);
    EXPECT_EQ(spy->count(), 5);
    browse.notify(peer("dddddddd", "D", "d.local."), DnsSdEvent::lost);
    browse.notify(record("B2", "b2.local.", std::map<QString, QByteArray>{{"name", "B2"}}), DnsSdEvent::lost);
    // The instance name fits the listed B2, but the fingerprint is another one. Both have to match
    // before an entry is removed.
    browse.notify(peer(fingerprint, "B2", "b2.local."), DnsSdEvent::lost);
    EXPECT_EQ(spy->count(), 5);
    // A lost record needs no host.
    browse.notify(record("C", std::nullopt, std::map<QString, QByteArray>{{"fp", "cccccccc"}}), DnsSdEvent::lost);
    EXPECT_EQ(spy->count(), 6);
    // The loss of "A" and "C" closed the gaps without changing the order, and both entries of
    // bbbbbbbb are still there.
    EXPECT_EQ(hostsOf(service->devices()), QStringList({"bbbbbbbb@b.local.", "bbbbbbbb@b2.local."}));

    EXPECT_EQ(
        lines(testing::internal::GetCapturedStderr()),
        QStringList({"[discovery] saw A (linux) at a.local.:53317", "[discovery] saw B (linux) at b.local.:53317",
                     "[discovery] saw C (linux) at c.local.:53317", "[discovery] saw B2 (linux) at b2.local.:53317"}));
}

TEST_F(DiscoveryServiceTest, ScanPeersMergeIntoTheList) {
    startQuietly();
    auto &browse = dns->browse();
    testing::internal::CaptureStderr();
    auto a = peer("aaaaaaaa", "A", "a.local.");
    // The resolved address links the announced name a.local. to what a scan finds at 10.231.0.7. D
    // gets no addresses, so a scan result cannot be tied to its entry.
    a.addresses = QStringList{"10.231.0.7"};
    browse.notify(a, DnsSdEvent::found);
    browse.notify(peer("bbbbbbbb", "B", "10.231.0.5"), DnsSdEvent::found);
    browse.notify(peer("dddddddd", "D", "d.local."), DnsSdEvent::found);
    testing::internal::GetCapturedStderr();
    spy->clear();

    testing::internal::CaptureStderr();
    // The list includes the service itself, an entry already listed by the same address, one
    // listed by host name, a new device, and D at an address that it did not announce.
    scans.finish(0, {probed(fingerprint, "Me", "10.231.0.1"), probed("bbbbbbbb", "B scanned", "10.231.0.5"),
                     probed("aaaaaaaa", "A scanned", "10.231.0.7", "android", fullOf("aaaaaaaa", '1')),
                     probed("cccccccc", "C", "192.168.42.129", "android", fullOf("cccccccc", '3')),
                     probed("dddddddd", "D scanned", "10.231.0.9")});
    // The number is the raw result of the scan: it counts the service itself and the peers that
    // were already listed.
    EXPECT_EQ(lines(testing::internal::GetCapturedStderr()), QStringList({"[discovery] subnet scan found 5 peer(s)"}));
    // The whole result is merged first and announced once, however many entries were added or
    // changed.
    EXPECT_EQ(spy->count(), 1);

    // Nothing listed moves. A answered at its announced address: its entry stays and takes the key
    // that answered there; D answered elsewhere and is listed on its own.
    const auto devices = service->devices();
    // Listed entries keep their places, and new ones follow in the order of the scan. A gains the
    // key ending in 1 because its record had none, while the new D entry has no full fingerprint
    // from either source.
    EXPECT_EQ(keysOf(devices), QStringList({"aaaaaaaa@a.local./1", "bbbbbbbb@10.231.0.5/-", "dddddddd@d.local./-",
                                            "cccccccc@192.168.42.129/3", "dddddddd@10.231.0.9/-"}));
    EXPECT_EQ(devices[0].name, "A");
    EXPECT_EQ(devices[1].name, "B"); // same host: left as it was
    EXPECT_EQ(devices[3].name, "C");
    EXPECT_EQ(devices[3].platform, "android");
    EXPECT_EQ(devices[3].transport, DeviceTransport::usb);
    EXPECT_EQ(devices[3].port, 53317);
    EXPECT_EQ(devices[4].name, "D scanned");
    EXPECT_EQ(devices[4].transport, DeviceTransport::wifi);
}

struct ImpostorCase {
    const char *label;
    DnsSdService record;
    ProbedPeer probe; // used when record has no host
};

// Eight digits are few enough to be matched by another key, so a shared short fingerprint must not
// let a newcomer change the host or the key of an entry that is already listed.
TEST_F(DiscoveryServiceTest, AnotherAnnouncerOfAListedFingerprintIsListedApartAndMovesNothing) {
    const QString full = fullOf("0a1b2c3d", '1');
    // Begins with the same eight digits as the real key and differs in the other 56, so the two
    // can be told apart by the full fingerprint alone.
    const QString forged = fullOf("0a1b2c3d", '2');
    const std::vector<ImpostorCase> cases = {
        {"same fp, another host", peer("0a1b2c3d", "Other", "x.local."), {}},
        {"same instance, another host", announced("Pixel", full, "x.local."), {}},
        {"same instance and host, another key", announced("Pixel", forged, "p.local."), {}},
        {"another instance, same key, another host", announced("Pixel (2)", full, "x.local."), {}},
        {"scan: same fp at another address", record("", std::nullopt, std::nullopt),
         probed("0a1b2c3d", "Scanned", "10.231.0.66", "android", full)},
        {"scan: same fp, another key, at its address", record("", std::nullopt, std::nullopt),
         probed("0a1b2c3d", "Scanned", "10.231.0.7", "android", forged)},
    };
    for (const ImpostorCase &c : cases) {
        SCOPED_TRACE(c.label);
        // A restart empties the list and opens a new browse and a new scan, so the cases do not
        // affect each other. The scans of earlier cases stay suspended, which is why the scan used
        // below is the last one.
        test::run(service->restart());
        // The genuine device, with its key, its host name and the address behind that name. The
        // scan cases then answer at another address, or at this one with the other key.
        dns->browse().notify(announced("Pixel", full, "p.local.", {"10.231.0.7"}), DnsSdEvent::found);
        ASSERT_EQ(service->devices().size(), 1);
        const DiscoveredDevice listed = service->devices()[0];

        testing::internal::CaptureStderr();
        if (c.record.host) {
            dns->browse().notify(c.record, DnsSdEvent::found);
        } else {
            scans.finish(scans.calls.size() - 1, {c.probe});
        }
        testing::internal::GetCapturedStderr();

        const auto devices = service->devices();
        ASSERT_EQ(devices.size(), 2);
        // The whole entry is compared with the copy taken before the newcomer arrived, so a change
        // in any compared field would show, not just a moved host.
        EXPECT_EQ(devices[0], listed);
        EXPECT_EQ(devices[0].host, "p.local.");
        EXPECT_EQ(devices[0].fullFingerprint, full);
        // The value to check a connection against is the full fingerprint that the listed device
        // announced, even with a second entry that has the same eight digits.
        EXPECT_EQ(devices[0].fingerprintToCheck(), full);
        EXPECT_FALSE(devices[1] == listed);
        EXPECT_EQ(devices[1].fingerprint, "0a1b2c3d");

        // The newcomer's loss takes only its own entry.
        if (c.record.host && c.record.name != "Pixel") {
            // Entries are removed by instance and fingerprint. Where the newcomer also calls
            // itself "Pixel", its loss would fit the listed entry as well, so those cases are left
            // out of this check.
            dns->browse().notify(c.record, DnsSdEvent::lost);
            EXPECT_EQ(service->devices(), QList<DiscoveredDevice>{listed});
        }
    }
}

TEST_F(DiscoveryServiceTest, ScanThatChangesNothingIsSilent) {
    startQuietly();
    dns->browse().notify(peer("aaaaaaaa", "A", "10.231.0.7"), DnsSdEvent::found);
    spy->clear();
    // The first scan finds nobody; the second finds a listed device at its listed address and the
    // service itself. Neither has news for the list.
    for (auto peers : {std::vector<ProbedPeer>{}, std::vector<ProbedPeer>{probed("aaaaaaaa", "A", "10.231.0.7"),
                                                                          probed(fingerprint, "Me", "10.231.0.1")}}) {
        // The restart gives each round its own scan and empties the list, so the device has to be
        // announced again before the scan is finished.
        test::run(service->restart());
        dns->browse().notify(peer("aaaaaaaa", "A", "10.231.0.7"), DnsSdEvent::found);
        spy->clear();
        testing::internal::CaptureStderr();
        scans.finish(scans.calls.size() - 1, peers);
        // Even the line with the number of peers is left out when the merge changes nothing,
        // though the second scan returned two.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(spy->count(), 0);
        EXPECT_EQ(service->devices().size(), 1);
    }
}

TEST_F(DiscoveryServiceTest, ScanFailureIsLoggedAndKeepsTheList) {
    startQuietly();
    dns->browse().notify(peer("aaaaaaaa", "A", "a.local."), DnsSdEvent::found);
    spy->clear();
    testing::internal::CaptureStderr();
    scans.fail(0);
    // The text after the prefix is the message thrown in FakeScans::wait. The error ends in the
    // log and does not reach the caller of start, which returned long ago.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[discovery] subnet scan error: Bad state: interfaces unreadable\n");
    EXPECT_EQ(spy->count(), 0);
    EXPECT_EQ(hostsOf(service->devices()), QStringList({"aaaaaaaa@a.local."}));
}

TEST_F(DiscoveryServiceTest, RestartCancelsTheOlderScanWhoseResultsNoLongerMerge) {
    startQuietly();
    ASSERT_EQ(scans.calls.size(), 1u);

    // stop alone does not cancel the scan.
    test::run(service->stop());
    // The scan outlives the stop. The next start is what cancels it, as the check after the
    // restart shows.
    EXPECT_FALSE(scans.calls[0]->cancel.isCompleted());

    testing::internal::CaptureStderr();
    test::run(service->start());
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(scans.calls.size(), 2u);
    EXPECT_TRUE(scans.calls[0]->cancel.isCompleted());
    EXPECT_FALSE(scans.calls[1]->cancel.isCompleted());

    // The older scan saw C before the restart; C has gone since, and the newer scan finds only
    // what is still there.
    testing::internal::CaptureStderr();
    // Cancelling is a request, and a scan may still deliver its result afterwards. The service
    // must drop it, or C, which has left, would come back into the list.
    scans.finish(0, {probed("aaaaaaaa", "A", "10.231.0.7"), probed("cccccccc", "C", "10.231.0.9")});
    EXPECT_TRUE(service->devices().isEmpty());
    scans.finish(1, {probed("bbbbbbbb", "B", "10.231.0.8"), probed("aaaaaaaa", "A", "10.231.0.7")});
    EXPECT_EQ(lines(testing::internal::GetCapturedStderr()), QStringList({"[discovery] subnet scan found 2 peer(s)"}));
    EXPECT_EQ(hostsOf(service->devices()), QStringList({"bbbbbbbb@10.231.0.8", "aaaaaaaa@10.231.0.7"}));
}

TEST_F(DiscoveryServiceTest, StopEmptiesTheListAndReleasesEverything) {
    startQuietly();
    // The fake keeps its browse after the service has let go of it, so this reference can still be
    // used after the stop.
    auto &browse = dns->browse();
    browse.notify(peer("aaaaaaaa", "A", "a.local."), DnsSdEvent::found);
    spy->clear();

    dns->stopFails = true; // ignored
    testing::internal::CaptureStderr();
    test::run(service->stop());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The calls are undone in reverse: first the browse ends, then the registration is withdrawn.
    // Both are tried although each of them fails here.
    EXPECT_EQ(dns->calls, (std::vector<QString>{"register", "browse", "stopBrowse", "withdraw"}));
    EXPECT_EQ(browse.listenerCount(), 0u);
    EXPECT_EQ(dns->liveRegistrations(), 0);
    EXPECT_TRUE(service->devices().isEmpty());
    EXPECT_EQ(spy->count(), 1);

    // Stopped: a late notification of the old browse reaches nobody; start works again.
    browse.stopped = false;
    browse.notify(peer("bbbbbbbb", "B", "b.local."), DnsSdEvent::found);
    EXPECT_TRUE(service->devices().isEmpty());
    dns->stopFails = false;
    startQuietly();
    // The second start registers anew; the old registration is not taken up again.
    EXPECT_EQ(dns->registrations.size(), 2u);
}

// A stop signals even when there was nothing to stop, but it does not touch the DNS-SD layer.
TEST_F(DiscoveryServiceTest, StopOnANeverStartedServiceNotifiesOnce) {
    test::run(service->stop());
    EXPECT_EQ(spy->count(), 1);
    EXPECT_TRUE(dns->calls.empty());
}

TEST_F(DiscoveryServiceTest, DisposeStopsSilentlyAndDiscardsLateScanResults) {
    startQuietly();
    dns->browse().notify(peer("aaaaaaaa", "A", "a.local."), DnsSdEvent::found);
    spy->clear();
    int direct = 0;
    QObject::connect(service.get(), &DiscoveryService::changed, [&] { ++direct; });

    // dispose does not wait for the stop that it starts, so the test has to wait until the
    // registration and the browse are gone.
    service->dispose();
    test::waitFor([&] { return dns->liveRegistrations() == 0 && dns->liveBrowses() == 0; }, std::chrono::seconds(5),
                  "the stop that dispose started");
    EXPECT_EQ(dns->liveRegistrations(), 0);
    EXPECT_EQ(dns->liveBrowses(), 0);
    EXPECT_TRUE(service->devices().isEmpty());
    // dispose leaves the scan running, so its result can still arrive and has to be dropped, as
    // tried below.
    EXPECT_FALSE(scans.calls[0]->cancel.isCompleted());

    testing::internal::CaptureStderr();
    scans.finish(0, {probed("bbbbbbbb", "B", "10.231.0.8")});
    // On a living service this stop would signal once. After dispose it has to be silent.
    test::run(service->stop());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(service->devices().isEmpty());
    EXPECT_EQ(spy->count(), 0);
    EXPECT_EQ(direct, 0);
}

TEST_F(DiscoveryServiceTest, OverlappingRestartsKeepOneRegistrationAndOneBrowse) {
    OneShot<> gate;
    // Registrations wait for this gate, which holds both restarts at the same point and makes them
    // overlap without depending on timing.
    dns->registerGate = gate;
    testing::internal::CaptureStderr();
    auto first = service->restart();
    auto second = service->restart(); // both wait for their registration
    // Later registrations will not wait. The two already suspended still share the gate's state
    // and go on once it is completed below.
    dns->registerGate.reset();
    gate.complete();
    test::run(std::move(first));
    test::run(std::move(second));
    const QStringList log = lines(testing::internal::GetCapturedStderr());

    // Both restarts registered, but one of them was outdated by the time its registration came
    // back and had to withdraw it. Without that, the host would be announced twice.
    EXPECT_EQ(dns->registrations.size(), 2u);
    EXPECT_EQ(dns->liveRegistrations(), 1);
    EXPECT_EQ(dns->liveBrowses(), 1);
    // The outdated restart withdraws silently, so just one registration is logged.
    EXPECT_EQ(log.count("[discovery] registered \"My Mac\" fp=" + fingerprint + " port=53317"), 1);
    EXPECT_EQ(dns->browse().listenerCount(), 1u);
}

TEST_F(DiscoveryServiceTest, ServiceDestroyedWhileStartingOrScanning) {
    OneShot<> gate;
    dns->registerGate = gate;
    auto starting = service->start();
    // The spy goes before the service that it watches. The start is still suspended at the gate
    // when the service is destroyed.
    spy.reset();
    service.reset();
    dns->registerGate.reset();
    gate.complete(); // the start finds the service gone and withdraws what it got
    // The start must still run to its end, or the registration it receives would stay announced
    // with no owner left to withdraw it.
    test::run(std::move(starting));
    EXPECT_EQ(dns->liveRegistrations(), 0);
    EXPECT_EQ(dns->liveBrowses(), 0);

    auto other = std::make_unique<TestDiscovery>(own.identity, dns, scans.function());
    testing::internal::CaptureStderr();
    test::run(other->start());
    testing::internal::GetCapturedStderr();
    // The first start never got as far as a scan, so the one recorded here belongs to the second
    // service.
    ASSERT_EQ(scans.calls.size(), 1u);
    other.reset();
    // Destroying the service cancels its scan, unlike stop and dispose, which leave it running.
    EXPECT_TRUE(scans.calls[0]->cancel.isCompleted());
    scans.finish(0, {probed("aaaaaaaa", "A", "10.231.0.7")}); // lands nowhere
}

// resolveLocalHostname with a scripted look-up.
struct ScriptedLookup {
    // name + "/" + family -> addresses, or nothing for a failure
    std::map<QString, std::optional<QStringList>> answers;
    // The keys in the order of the look-ups, so a test can check both which questions were asked
    // and that no others were.
    QStringList asked;

    // Forwards to a static coroutine that receives everything as parameters. A coroutine lambda
    // would keep its captures in the closure, which may be gone by the time it resumes. The
    // ScriptedLookup itself must outlive the look-ups.
    HostLookup function() {
        return [this](QString name, LookupFamily family) { return answer(this, std::move(name), family); };
    }
    static QCoro::Task<QStringList> answer(ScriptedLookup *self, QString name, LookupFamily family) {
        const QString key = name + (family == LookupFamily::ipv4 ? "/4" : "/any");
        self->asked << key;
        auto it = self->answers.find(key);
        // A key that was never scripted fails like one scripted as a failure. An empty list is a
        // different case: the look-up succeeds and finds no addresses.
        if (it == self->answers.end() || !it->second) throw std::runtime_error("Name or service not known");
        co_return *it->second;
    }
};

// Remembered devices probed on loopback, with the subnet scan held so that it never ends.
TEST_F(DiscoveryServiceTest, RememberedAddressesAreProbedAtStartAndListedBeforeAnyScan) {
    // A real receiver with its own key. The probes connect to it on loopback, so the key that a
    // device shows is not faked here.
    test::ReceiverFixture<> desk(QStringLiteral("Desk"));
    const QString deskKey = desk.identity.identity().fullFingerprint();
    const QString strangerKey = QString(64, QLatin1Char('e'));
    QTemporaryDir dir;
    KnownDevices known(dir.filePath("known.json"));
    struct Case {
        const char *what;
        QString key; // remembered for desk's address
        QStringList hosts; // oldest first; the newest is probed first
        bool same; // desk answers with the remembered key
    };
    // 192.0.2.1 has no route in the test host: it fails at once.
    const std::vector<Case> cases = {
        {"the remembered key answers", deskKey, {"127.0.0.1"}, true},
        {"the newest address is silent, an older one answers", deskKey, {"127.0.0.1", "192.0.2.1"}, true},
        {"another key answers at a remembered address", strangerKey, {"127.0.0.1"}, false},
    };
    using namespace std::chrono_literals;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The list is copied first because forget changes the one that is being walked through.
        for (const KnownDevice &d : std::vector<KnownDevice>(known.devices())) known.forget(d.fullFingerprint);
        for (const QString &host : c.hosts) ASSERT_TRUE(known.remember(c.key, "Old name", "macos", host, desk.port()));
        // A copy and not a reference, so that it can be compared with the stored device after the
        // probe has run.
        const KnownDevice before = *known.find(c.key);

        service = std::make_unique<TestDiscovery>(own.identity, dns, scans.function());
        // Must come before the start, since the start is what probes the remembered addresses. The
        // fixture's spy still watches the service that was just replaced, so this test does not
        // count signals.
        service->setKnownDevices(&known);
        startQuietly();
        test::waitFor([&] { return !service->devices().isEmpty(); }, 10s, "the remembered device listed");
        ASSERT_EQ(service->devices().size(), 1);
        const DiscoveredDevice d = service->devices().front();
        EXPECT_FALSE(scans.calls.back()->result.isCompleted()) << "listed before the scan ended";
        EXPECT_EQ(d.fullFingerprint, deskKey) << "listed by the key that answered";
        EXPECT_EQ(d.host, "127.0.0.1");
        EXPECT_EQ(int(d.port), int(desk.port()));
        EXPECT_EQ(d.name, "Desk");
        // The mark depends on the key and not on the address. If desk answers where the stranger
        // was remembered, it is listed under its own key and is not marked as remembered.
        EXPECT_EQ(d.remembered, c.same);
        if (c.same) {
            EXPECT_EQ(known.find(deskKey)->name, "Desk") << "the name it gives now";
            EXPECT_EQ(known.find(deskKey)->hosts.front(), "127.0.0.1") << "the address that answered first";
        } else {
            EXPECT_EQ(*known.find(strangerKey), before) << "the remembered device is not updated";
            EXPECT_FALSE(known.find(deskKey)) << "a stranger is not remembered for answering";
        }
        // Probing again lists nothing twice.
        service->probeRemembered();
        // Gives the extra probe time to finish, so that a duplicate entry would be there before
        // the list is checked again.
        test::settle();
        test::run(service->restart());
        test::waitFor([&] { return !service->devices().isEmpty(); }, 10s, "listed again after a restart");
        EXPECT_EQ(service->devices().size(), 1);
    }
}

TEST_F(DiscoveryServiceTest, RememberedAddressThatDoesNotAnswerListsNothing) {
    QTemporaryDir dir;
    KnownDevices known(dir.filePath("known.json"));
    // Listening lets the system choose a free port. The server is destroyed on return, which
    // leaves a port number with nobody listening behind it.
    const quint16 closed = [] {
        QTcpServer s;
        s.listen(QHostAddress::LocalHost);
        return s.serverPort();
    }();
    ASSERT_TRUE(known.remember(QString(64, QLatin1Char('d')), "Gone", "linux", "127.0.0.1", closed));
    service->setKnownDevices(&known);
    startQuietly();
    // Asks the same address again and waits for the outcome, so the probe begun by the start has
    // had time to fail before the list is checked.
    test::run(service->probeAddress("127.0.0.1", closed, own.identity));
    test::settle();
    EXPECT_TRUE(service->devices().isEmpty());
    EXPECT_EQ(known.devices().size(), 1u) << "kept: it may answer later";
    // A name that cannot be resolved gives an empty result just like a silent address, and no
    // exception reaches the caller. The .invalid domain is reserved for names that do not exist.
    EXPECT_FALSE(test::run(DiscoveryService::probeAddress("no-such-host.invalid", closed, own.identity)));
}

// Remove in Settings takes a device listed only as remembered off the list at once.
TEST_F(DiscoveryServiceTest, AForgottenDeviceLeavesTheListAtOnce) {
    test::ReceiverFixture<> desk(QStringLiteral("Desk"));
    const QString deskKey = desk.identity.identity().fullFingerprint();
    QTemporaryDir dir;
    KnownDevices known(dir.filePath("known.json"));
    struct Case {
        const char *what;
        // The two flags go together: an entry that the scan confirmed has a second reason to be
        // listed, so forgetting the device takes away the mark but not the entry.
        bool scanned; // the scan found it too
        bool stays;
    };
    const std::vector<Case> cases = {
        {"listed only as remembered", false, false},
        {"found by the scan as well", true, true},
    };
    using namespace std::chrono_literals;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The round before this one ended with the device forgotten, so it has to be remembered
        // again.
        ASSERT_TRUE(known.remember(deskKey, "Desk", "linux", "127.0.0.1", desk.port()));
        service = std::make_unique<TestDiscovery>(own.identity, dns, scans.function());
        service->setKnownDevices(&known);
        startQuietly();
        test::waitFor([&] { return !service->devices().isEmpty(); }, 10s, "the remembered device listed");
        if (c.scanned) {
            // The same address and the same key as the remembered device, so the result joins the
            // existing entry and does not add a second one.
            scans.finish(scans.calls.size() - 1,
                         {ProbedPeer{"127.0.0.1", desk.port(), deskKey.left(8), "Desk", "linux", deskKey}});
            test::settle();
        }
        // A spy of its own is needed because the fixture's spy watches the replaced service. It is
        // created after the listing, so its count starts at zero.
        QSignalSpy heard(service.get(), &DiscoveryService::changed);
        ASSERT_TRUE(known.forget(deskKey));
        // The service reacts within the call to forget: the signal is there without another turn
        // of the event loop.
        EXPECT_EQ(heard.size(), 1);
        ASSERT_EQ(service->devices().size(), c.stays ? 1 : 0);
        if (c.stays) {
            EXPECT_FALSE(service->devices().front().remembered);
        }
        // Forgetting another device changes nothing.
        ASSERT_TRUE(known.remember(QString(64, QLatin1Char('c')), "Other", "linux", "192.0.2.1"));
        ASSERT_TRUE(known.forget(QString(64, QLatin1Char('c'))));
        EXPECT_EQ(service->devices().size(), c.stays ? 1 : 0);
    }
}

TEST_F(DiscoveryServiceTest, ADeviceForgottenWhileItIsAskedIsNeitherListedNorRememberedAgain) {
    test::ReceiverFixture<> desk(QStringLiteral("Desk"));
    const QString deskKey = desk.identity.identity().fullFingerprint();
    QTemporaryDir dir;
    KnownDevices known(dir.filePath("known.json"));
    ASSERT_TRUE(known.remember(deskKey, "Desk", "linux", "127.0.0.1", desk.port()));
    service->setKnownDevices(&known);
    startQuietly(); // its probe is on its way
    // The probe was started with a device that is no longer known when the answer comes. The
    // service has to look again at that point, or the removed device would return to the list and
    // to the file.
    ASSERT_TRUE(known.forget(deskKey));
    // A probe of the same device, begun later, ends after the one in flight.
    ASSERT_TRUE(test::run(DiscoveryService::probeAddress("127.0.0.1", desk.port(), own.identity)));
    test::settle();
    EXPECT_TRUE(service->devices().isEmpty());
    EXPECT_TRUE(known.devices().empty());
}

// Only names that end in a lower-case ".local", with or without a final dot and with something
// before it, are looked up. The others come back unchanged, with no question asked and no log
// line.
TEST(ResolveLocalHostname, LeavesOtherNamesAlone) {
    for (const QString host :
         {"10.231.0.7", "localhost", "phone.LOCAL", "phone.Local.", "example.com", "", "local", "phone.local.x"}) {
        ScriptedLookup lookup;
        testing::internal::CaptureStderr();
        EXPECT_EQ(test::run(resolveLocalHostname(host, lookup.function())), host);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << host.toStdString();
        EXPECT_TRUE(lookup.asked.isEmpty()) << host.toStdString();
    }
}

// The name is first asked as given, for IPv4 and then for any family, and after that in the same
// way without its final dot. When all four bring nothing, the original comes back with its dot, so
// the caller still has a name to try.
TEST(ResolveLocalHostname, TriesFourLookupsInOrderThenGivesUp) {
    ScriptedLookup lookup;
    lookup.answers["phone.local/any"] = QStringList{}; // empty rather than failed
    testing::internal::CaptureStderr();
    EXPECT_EQ(test::run(resolveLocalHostname("phone.local.", lookup.function())), "phone.local.");
    EXPECT_EQ(lookup.asked, QStringList({"phone.local./4", "phone.local./any", "phone.local/4", "phone.local/any"}));
    EXPECT_EQ(lines(testing::internal::GetCapturedStderr()),
              QStringList({QString::fromUtf8("[resolve] phone.local. (IPv4) → Name or service not known"),
                           QString::fromUtf8("[resolve] phone.local. (any) → Name or service not known"),
                           QString::fromUtf8("[resolve] phone.local (IPv4) → Name or service not known"),
                           QString::fromUtf8("[resolve] phone.local (any) → empty"),
                           "[resolve] giving up, returning original \"phone.local.\""}));
}

// An empty answer does not end the search, and the first answer with addresses does, so the second
// look-up is the last one. The first address is taken as it stands, even an IPv6 link-local one
// with its zone.
TEST(ResolveLocalHostname, FirstNonEmptyAnswerWins) {
    ScriptedLookup lookup;
    lookup.answers["phone.local/4"] = QStringList{};
    lookup.answers["phone.local/any"] = QStringList{"fe80::1%zdummy0", "10.231.0.9"};
    testing::internal::CaptureStderr();
    EXPECT_EQ(test::run(resolveLocalHostname("phone.local", lookup.function())), "fe80::1%zdummy0");
    EXPECT_EQ(lookup.asked, QStringList({"phone.local/4", "phone.local/any"}));
    EXPECT_EQ(lines(testing::internal::GetCapturedStderr()),
              QStringList({QString::fromUtf8("[resolve] phone.local (IPv4) → empty"),
                           QString::fromUtf8("[resolve] phone.local (any) → fe80::1%zdummy0")}));
}

TEST(ResolveLocalHostname, SystemResolver) {
    // Loopback through the hosts file, off the loop thread.
    const QStringList addresses = test::run(systemLookup("localhost", LookupFamily::ipv4));
    // An assertion, because first() on an empty list would be undefined.
    ASSERT_FALSE(addresses.isEmpty());
    EXPECT_EQ(addresses.first(), "127.0.0.1");

    EXPECT_EQ(test::run(resolveLocalHostname("10.231.0.7")), "10.231.0.7");
    EXPECT_EQ(test::run(resolveLocalHostname("localhost")), "localhost");

    testing::internal::CaptureStderr();
    // The system resolver may take long to give up on an unknown name, so this run gets its own
    // limit of 60 seconds.
    EXPECT_EQ(test::run(resolveLocalHostname("zuvo-no-such-host.local"), std::chrono::seconds(60)),
              "zuvo-no-such-host.local");
    const QStringList log = lines(testing::internal::GetCapturedStderr());
    // Four attempts and the closing line. A name without a final dot gets four attempts too. The
    // reason after the arrow depends on the host's resolver, so the checks compare only the
    // beginning of those lines.
    ASSERT_EQ(log.size(), 5);
    EXPECT_TRUE(log[0].startsWith(QString::fromUtf8("[resolve] zuvo-no-such-host.local (IPv4) → ")));
    EXPECT_TRUE(log[3].startsWith(QString::fromUtf8("[resolve] zuvo-no-such-host.local (any) → ")));
    EXPECT_EQ(log[4], "[resolve] giving up, returning original \"zuvo-no-such-host.local\"");
}

} // namespace
} // namespace zuvo
