// The firewall check and Allow against a stand-in for firewalld on a private bus, and ufw's files
// in a temporary folder.
#include "app/platform/firewall.h"

#include "firewalld_double.h"
#include "test_support.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace zuvo;
using namespace zuvo::platform;
using namespace zuvo::test;

namespace {

using Kind = FirewallFinding::Kind;

const QString kPublic = QStringLiteral("public");
const QString kHome = QStringLiteral("home");

// No ufw: only firewalld speaks.
FirewallPlaces noUfw() {
    // The ufw path leads nowhere, so ufw counts as not installed, while the system bus keeps its
    // default and firewalld is still asked.
    FirewallPlaces places;
    places.ufwConf = QStringLiteral("/nonexistent/ufw.conf");
    return places;
}

// The defaults describe the common case of one wired interface and no ufw. Waits for the check to
// finish and returns its finding.
FirewallFinding check(QStringList interfaces = {QStringLiteral("eth0")}, FirewallPlaces places = noUfw()) {
    return run(checkFirewall(std::move(interfaces), std::move(places)));
}

} // namespace

TEST(Firewall, FirewalldLetsZuvoInByTheServiceThePortOrTheZonesTarget) {
    // Declared before the double, so it is destroyed after it and the double never outlives its
    // bus.
    PrivateSystemBus bus;
    ASSERT_FALSE(bus.address.isEmpty());
    FirewalldDouble firewalld(bus.address);
    ASSERT_TRUE(firewalld.start());

    // One state of firewalld and the finding it should give. setUp receives the double after it
    // was reset and changes only what the row is about.
    struct Row {
        const char *what;
        std::function<void(FirewalldDouble &)> setUp;
        QStringList interfaces;
        FirewallFinding expected;
    };
    // A finding built without arguments means there is nothing to warn about.
    const FirewallFinding clear;
    const FirewallFinding blocksPublic{Kind::firewalldBlocks, kPublic};
    const QStringList eth0{QStringLiteral("eth0")};
    // A port counts only with its number and protocol both right, so 53318/tcp and 53317/udp still
    // block. If the target cannot be read, the zone is not taken for an accepting one. A zone name
    // that is not plain yields no warning at all. The last row stops the double and nothing starts
    // it again, so new rows belong before it.
    const std::vector<Row> rows{
        {"the default zone has the service", [](auto &f) { f.runtime[kPublic].services << "zuvo"; }, eth0, clear},
        {"the default zone has the port", [](auto &f) { f.runtime[kPublic].ports << "53317/tcp"; }, eth0, clear},
        {"the default zone accepts everything", [](auto &f) { f.runtime[kPublic].target = "ACCEPT"; }, eth0, clear},
        {"nothing lets Zuvo in", [](auto &) {}, eth0, blocksPublic},
        {"only the page's port", [](auto &f) { f.runtime[kPublic].ports << "53318/tcp"; }, eth0, blocksPublic},
        {"the port, but for udp", [](auto &f) { f.runtime[kPublic].ports << "53317/udp"; }, eth0, blocksPublic},
        {"settings without a target", [](auto &f) { f.runtime[kPublic].target.reset(); }, eth0, blocksPublic},
        {"a firewalld without getZoneSettings2", [](auto &f) { f.hasSettings2 = false; }, eth0, blocksPublic},
        {"the service not installed, the port open",
         [](auto &f) {
             // The zone can let Zuvo in by port even if firewalld has no service of that name.
             f.services.removeAll("zuvo");
             f.runtime[kPublic].ports << "53317/tcp";
         },
         eth0, clear},
        {"the service not installed, nothing open", [](auto &f) { f.services.removeAll("zuvo"); }, eth0, blocksPublic},
        {"an interface bound to a zone that lets Zuvo in",
         [](auto &f) {
             // The default zone stays closed here, so a clear result shows that the interface's
             // own zone was asked.
             f.interfaceZones["eth0"] = kHome;
             f.runtime[kHome].services << "zuvo";
         },
         eth0, clear},
        {"an interface bound to a zone that does not",
         [](auto &f) {
             // Here eth0 has no zone of its own and falls back to public, which is open, while
             // wlan0 is in home, which is closed. One blocked interface is enough, and the finding
             // names its zone.
             f.interfaceZones["wlan0"] = kHome;
             f.runtime[kPublic].services << "zuvo";
         },
         {QStringLiteral("eth0"), QStringLiteral("wlan0")}, FirewallFinding{Kind::firewalldBlocks, kHome}},
        {"another default zone", [](auto &f) { f.defaultZone = kHome; }, eth0, FirewallFinding{Kind::firewalldBlocks, kHome}},
        {"no interface in use", [](auto &) {}, {}, clear},
        {"a zone name that is no plain name", [](auto &f) { f.interfaceZones["eth0"] = "a b;c"; }, eth0, clear},
        {"firewalld absent", [](auto &f) { f.stop(); }, eth0, clear},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // All rows share one double, so each field that a row may change is put back first. A
        // field added to setUp needs its reset here too.
        firewalld.runtime = {{kPublic, {}}, {kHome, {}}};
        firewalld.interfaceZones.clear();
        firewalld.defaultZone = kPublic;
        firewalld.services = QStringList{"ssh", "mdns", "zuvo"};
        firewalld.hasSettings2 = true;
        row.setUp(firewalld);
        // Cleared after the set-up, so the calls looked at below come from the check alone.
        firewalld.calls.clear();
        EXPECT_EQ(check(row.interfaces), row.expected);
        EXPECT_TRUE(firewalld.changes().empty()) << "a check changes nothing";
    }
}

TEST(Firewall, AllowAddsTheServiceAtOnceAndForGoodLettingPolkitAsk) {
    PrivateSystemBus bus;
    FirewalldDouble firewalld(bus.address);
    ASSERT_TRUE(firewalld.start());
    // Makes sure the zone blocks to begin with; otherwise the clear result after Allow would prove
    // nothing.
    ASSERT_EQ(check(), (FirewallFinding{Kind::firewalldBlocks, kPublic}));

    firewalld.calls.clear();
    // An empty optional means success; a refusal comes back as a sentence for the user.
    EXPECT_EQ(run(allowInFirewalld(kPublic)), std::nullopt);
    EXPECT_EQ(firewalld.runtime[kPublic].services, QStringList{"zuvo"});
    EXPECT_EQ(firewalld.permanent[kPublic].services, QStringList{"zuvo"});
    // Only the zone that was named may change.
    EXPECT_TRUE(firewalld.permanent[kHome].services.isEmpty());
    const auto changes = firewalld.changes();
    // Two changes in a fixed order: first the running configuration through firewalld's main
    // object, where the zone is an argument, then the permanent one through the zone's own object,
    // where the path already says which zone is meant. The first alone would be lost on a reload,
    // the second alone would not act until one.
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].path, FirewalldDouble::kPath);
    EXPECT_EQ(changes[0].args, (QVariantList{kPublic, QStringLiteral("zuvo"), 0}));
    EXPECT_TRUE(changes[1].path.startsWith(FirewalldDouble::kZonePaths));
    EXPECT_EQ(changes[1].args, (QVariantList{QStringLiteral("zuvo")}));
    // Every call of Allow but the first question may bring polkit's dialog.
    for (const auto &c : firewalld.calls) {
        if (c.member == QLatin1String("listServices")) continue;
        EXPECT_TRUE(c.interactive) << c.member.toStdString();
    }
    EXPECT_EQ(check(), FirewallFinding{});

    // Allowed already, at once or for good: done all the same.
    firewalld.permanent[kPublic].services.clear();
    // Only the permanent half was removed, so the running one still has the service. Finding it
    // there must not count as a failure or end Allow early, or the permanent entry would stay
    // missing.
    EXPECT_EQ(run(allowInFirewalld(kPublic)), std::nullopt);
    EXPECT_EQ(firewalld.permanent[kPublic].services, QStringList{"zuvo"});
}

TEST(Firewall, AllowOpensThePortsAndMdnsWhileFirewalldDoesNotKnowTheService) {
    PrivateSystemBus bus;
    FirewalldDouble firewalld(bus.address);
    // Without the service there is nothing to add by name. The running zone already has mdns and
    // the permanent one does not, so this covers both adding it and meeting it there.
    firewalld.services.removeAll("zuvo");
    firewalld.runtime[kPublic].services << "mdns";
    ASSERT_TRUE(firewalld.start());

    EXPECT_EQ(run(allowInFirewalld(kPublic)), std::nullopt);
    const QStringList ports{"53317/tcp", "53318/tcp"};
    EXPECT_EQ(firewalld.runtime[kPublic].ports, ports);
    // Still a single entry: mdns was there before and is not added twice.
    EXPECT_EQ(firewalld.runtime[kPublic].services, QStringList{"mdns"});
    EXPECT_EQ(firewalld.permanent[kPublic].ports, ports);
    EXPECT_EQ(firewalld.permanent[kPublic].services, QStringList{"mdns"});
    // The service remains unknown to firewalld, so it is the open port that makes the check pass.
    EXPECT_EQ(check(), FirewallFinding{});
}

TEST(Firewall, ARefusedAllowSaysWhyInOneSentenceAndChangesNothing) {
    PrivateSystemBus bus;
    FirewalldDouble firewalld(bus.address);
    ASSERT_TRUE(firewalld.start());
    // The refusal is the D-Bus error name the double answers with; none means it behaves normally.
    struct Row {
        const char *what;
        std::optional<QString> refusal;
        QString zone;
        bool running;
        QString sentence;
    };
    const QString refused = QStringLiteral("The firewall was not changed: permission was refused.");
    // Two different error names lead to the same sentence, while other refusals show firewalld's
    // code in brackets if there is one. The name with a space and an option in it gets the
    // sentence without a code. The row that stops the double must stay last, because no later row
    // starts it again.
    const std::vector<Row> rows{
        {"polkit says no", QStringLiteral("org.fedoraproject.FirewallD1.NotAuthorizedException"), kPublic, true, refused},
        {"the bus says no", QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"), kPublic, true, refused},
        {"no such zone", std::nullopt, QStringLiteral("work"), true,
         QStringLiteral("The firewall was not changed: firewalld refused it (INVALID_ZONE).")},
        {"a zone name that is no plain name", std::nullopt, QStringLiteral("public --reload"), true,
         QStringLiteral("The firewall was not changed: firewalld refused it.")},
        {"firewalld gone", std::nullopt, kPublic, false,
         QStringLiteral("The firewall was not changed: firewalld is not running.")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Set for every row, also to none, so a refusal does not carry over into the next.
        firewalld.refusal = row.refusal;
        if (!row.running) firewalld.stop();
        EXPECT_EQ(run(allowInFirewalld(row.zone)), std::optional<QString>(row.sentence));
        // Looks at both configurations in every zone: a refused Allow must not leave one half
        // done.
        for (const auto &zones : {firewalld.runtime, firewalld.permanent})
            for (const auto &[name, zone] : zones) EXPECT_TRUE(zone.services.isEmpty() && zone.ports.isEmpty()) << name.toStdString();
    }
}

TEST(Firewall, UfwIsReadFromItsFiles) {
    QTemporaryDir dir;
    // The three files are given as contents, and the expected state has two parts: whether ufw is
    // on, and whether Zuvo's port is let in, which may be unknown.
    struct Row {
        const char *what;
        std::optional<QByteArray> conf, rules, defaults; // none: no such file
        UfwState expected;
    };
    const QByteArray on = "# /etc/ufw/ufw.conf\nENABLED=yes\nLOGLEVEL=low\n";
    const QByteArray head = "*filter\n:ufw-user-input - [0:0]\n### RULES ###\n\n";
    // An unrelated rule in the form ufw saves: a tuple line describing it, then the iptables line
    // made from it. The row with only an iptables line expects "not allowed", so it is the tuple
    // that counts.
    const QByteArray ssh = "### tuple ### allow tcp 22 0.0.0.0/0 any 0.0.0.0/0 in\n"
                           "-A ufw-user-input -p tcp --dport 22 -j ACCEPT\n\n";
    // Puts the ssh rule before the row's own, so the reader has to get past a tuple that does not
    // match.
    auto rules = [&](const char *tuple) { return head + ssh + "### tuple ### " + tuple + "\n\n### END RULES ###\n"; };
    // An empty optional, which is not the same as false: ufw is on but its rules could not be
    // read, or it is off and the question does not arise.
    const std::optional<bool> unknown;
    // A list or range counts if it contains the port: 53317 lies within 53000:54000. A limit rule
    // counts like an allow rule, but deny, udp and outgoing rules do not. In the Zuvo2 row the
    // port is replaced by 22, so only the profile name could match, and a name that merely starts
    // with Zuvo must not. An accepting default policy is enough without any rules file.
    const std::vector<Row> rows{
        {"no ufw", std::nullopt, std::nullopt, std::nullopt, {false, unknown}},
        {"ufw off", "ENABLED=no\n", rules("allow tcp 53317 0.0.0.0/0 any 0.0.0.0/0 in"), std::nullopt, {false, unknown}},
        {"on, the rules unreadable", on, std::nullopt, std::nullopt, {true, unknown}},
        {"on, quoted", "ENABLED=\"yes\"\n", std::nullopt, std::nullopt, {true, unknown}},
        {"on, a commented line", "#ENABLED=yes\nENABLED=no\n", std::nullopt, std::nullopt, {false, unknown}},
        {"the port allowed", on, rules("allow tcp 53317 0.0.0.0/0 any 0.0.0.0/0 in"), std::nullopt, {true, true}},
        {"the port allowed on one interface", on, rules("allow tcp 53317 0.0.0.0/0 any 0.0.0.0/0 in_eth0"),
         std::nullopt, {true, true}},
        {"the port limited", on, rules("limit tcp 53317 0.0.0.0/0 any 192.168.1.0/24 in"), std::nullopt, {true, true}},
        {"the port in a list", on, rules("allow any 80,53317 0.0.0.0/0 any 0.0.0.0/0 in"), std::nullopt, {true, true}},
        {"the port in a range", on, rules("allow tcp 53000:54000 0.0.0.0/0 any 0.0.0.0/0 in"), std::nullopt, {true, true}},
        {"the profile allowed", on, rules("allow tcp 53317,53318 0.0.0.0/0 any 0.0.0.0/0 Zuvo - in"), std::nullopt,
         {true, true}},
        {"only ssh", on, rules("allow tcp 2222 0.0.0.0/0 any 0.0.0.0/0 in"), std::nullopt, {true, false}},
        {"the port denied", on, rules("deny tcp 53317 0.0.0.0/0 any 0.0.0.0/0 in"), std::nullopt, {true, false}},
        {"the port for udp", on, rules("allow udp 53317 0.0.0.0/0 any 0.0.0.0/0 in"), std::nullopt, {true, false}},
        {"the port outgoing", on, rules("allow tcp 53317 0.0.0.0/0 any 0.0.0.0/0 out"), std::nullopt, {true, false}},
        {"a rule only in iptables' words", on, head + "-A ufw-user-input -p tcp --dport 53317 -j ACCEPT\n",
         std::nullopt, {true, false}},
        {"another profile", on, rules("allow tcp 53317 0.0.0.0/0 any 0.0.0.0/0 Zuvo2 - in").replace("53317", "22"),
         std::nullopt, {true, false}},
        {"incoming accepted by default", on, std::nullopt, "DEFAULT_INPUT_POLICY=\"ACCEPT\"\n", {true, true}},
        {"incoming dropped by default", on, rules("allow tcp 2222 0.0.0.0/0 any 0.0.0.0/0 in"),
         "DEFAULT_INPUT_POLICY=\"DROP\"\n", {true, false}},
    };
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Each row gets a fresh folder, so a file the row leaves out is really absent and not left
        // over from the row before.
        const QString folder = dir.filePath(QString::number(n++));
        QDir().mkpath(folder);
        FirewallPlaces places;
        // Keeps firewalld out of it, so the finding below can come only from ufw.
        places.systemBus = false;
        places.ufwConf = folder + QStringLiteral("/ufw.conf");
        places.ufwRules = folder + QStringLiteral("/user.rules");
        places.ufwDefaults = folder + QStringLiteral("/default-ufw");
        if (row.conf) writeFile(places.ufwConf, *row.conf);
        if (row.rules) writeFile(places.ufwRules, *row.rules);
        if (row.defaults) writeFile(places.ufwDefaults, *row.defaults);
        EXPECT_EQ(readUfw(places), row.expected);
        // An empty optional compares unequal to true, so unknown rules warn just like rules
        // without the port. ufw that is off does not warn.
        const bool warns = row.expected.active && row.expected.allowed != true;
        // The same files go through the full check as well, which ties the state that was read to
        // the warning the user gets.
        EXPECT_EQ(check({QStringLiteral("eth0")}, places),
                  (warns ? FirewallFinding{Kind::ufwOn, {}} : FirewallFinding{}));
    }
}

TEST(Firewall, TheSentencesNameTheZone) {
    EXPECT_EQ(firewalldBlocksText(kHome),
              "The firewall (zone home) blocks Zuvo, so other devices cannot find or reach this one.");
    // The zone name becomes part of a command meant for a shell, which is why the names are held
    // to plain characters below.
    EXPECT_EQ(firewalldByHandText(kHome),
              "By hand: sudo firewall-cmd --permanent --zone=home --add-service=zuvo && sudo firewall-cmd --reload");
    EXPECT_EQ(ufwOnText(), "The firewall (ufw) is on; if other devices cannot reach this one: sudo ufw allow Zuvo");
    for (const char *name : {"public", "FedoraWorkstation", "nm-shared", "libvirt_routed", "a.b+c"})
        EXPECT_TRUE(isPlainZoneName(QString::fromLatin1(name))) << name;
    // Spaces, line breaks, quotes and other characters with a meaning to the shell are refused,
    // and so is the empty name.
    for (const char *name : {"", "a b", "a;b", "$(x)", "a\nb", "`x`", "a'b", "a&&b"})
        EXPECT_FALSE(isPlainZoneName(QString::fromLatin1(name))) << name;
    // Length is limited too: 65 characters are refused although each of them is allowed.
    EXPECT_FALSE(isPlainZoneName(QString(65, QLatin1Char('a'))));
}
