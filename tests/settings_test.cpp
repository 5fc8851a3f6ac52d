/*
 * Runs the settings service, the autostart entry and the recent transfers list against temporary
 * folders, and checks both the answers and what is left on disk. Each settings test builds a
 * Store, whose service works on an INI file of its own, so no test sees another's keys; one of
 * them also writes into that file behind the service. The folder setter and the autostart calls
 * return an optional reason, so nullopt means success. The transfers test writes with one object
 * and reads with another, so only the file links the two.
 */
#include "app/platform/autostart.h"
#include "app/services/recent_transfers.h"
#include "app/services/settings_service.h"
#include "protocol/display_text.h"
#include "protocol/identity.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace zuvo;

namespace {

struct Store {
    // Members are built in this order and destroyed in reverse: the INI file lies in dir, and the
    // service is given a pointer to settings.
    QTemporaryDir dir;
    QSettings settings{dir.filePath("prefs.ini"), QSettings::IniFormat};
    SettingsService service{&settings};
};

TEST(Settings, AFolderFilesCannotBeSavedInIsRefusedAndTheOldOneKept) {
    Store s;
    const QString good = s.dir.filePath("Received/Here");
    // Neither level of the folder exists yet: setting it makes both, and the trailing slash is
    // dropped before the path is kept.
    EXPECT_EQ(s.service.setReceiveFolder(good + "/"), std::nullopt);
    EXPECT_EQ(s.service.receiveFolder(), good);
    EXPECT_TRUE(QFileInfo(good).isDir());
    EXPECT_TRUE(QDir(good).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden).isEmpty()) << "no probe left";

    QFile file(s.dir.filePath("a-file"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The last two fail only when tried: nothing can be created below a regular file, and /proc is
    // a folder but takes no new files, even from root.
    const std::vector<std::pair<QString, QString>> refused = {
        {"relative/folder", "not a full path"},
        {file.fileName(), "not a folder"},
        {file.fileName() + "/below", "it cannot be created"},
        {"/proc", "files cannot be written in it"},
    };
    for (const auto &[folder, reason] : refused) {
        EXPECT_EQ(s.service.setReceiveFolder(folder), reason) << folder.toStdString();
        EXPECT_EQ(s.service.receiveFolder(), good);
    }
    EXPECT_EQ(s.service.setReceiveFolder(""), std::nullopt);
    EXPECT_EQ(s.service.receiveFolder(), std::nullopt);
}

TEST(Settings, TrustIsByTheWholeKey) {
    Store s;
    const test::TempIdentity a = test::makeIdentity("A"), b = test::makeIdentity("B");
    const QByteArray keyA = a.identity.publicKey(), keyB = b.identity.publicKey();
    EXPECT_FALSE(s.service.isTrusted(keyA));
    s.service.trust(keyA, "Pixel 8");
    s.service.trust(keyA, "Pixel 8 renamed"); // once, under its latest name
    EXPECT_TRUE(s.service.isTrusted(keyA));
    EXPECT_FALSE(s.service.isTrusted(keyB));
    EXPECT_FALSE(s.service.isTrusted({}));
    ASSERT_EQ(s.service.trustedDevices().size(), 1u);
    EXPECT_EQ(s.service.trustedDevices()[0].fingerprint, LocalIdentity::fullFingerprintOf(keyA));
    EXPECT_EQ(s.service.trustedDevices()[0].name, "Pixel 8 renamed");

    // A store that names a device by its 8 digits (or anything but 64) trusts nobody.
    s.settings.beginWriteArray(SettingsService::kTrustedKey, 2);
    // Entry 0 holds the short form of B's key and entry 1 the full form of A's, so a bad entry is
    // shown to be passed over without losing the good one after it.
    s.settings.setArrayIndex(0);
    s.settings.setValue("fingerprint", LocalIdentity::fingerprintOf(keyB));
    s.settings.setArrayIndex(1);
    s.settings.setValue("fingerprint", LocalIdentity::fullFingerprintOf(keyA));
    s.settings.endArray();
    EXPECT_FALSE(s.service.isTrusted(keyB));
    EXPECT_TRUE(s.service.isTrusted(keyA));

    s.service.forget(LocalIdentity::fullFingerprintOf(keyA));
    EXPECT_FALSE(s.service.isTrusted(keyA));
    EXPECT_TRUE(s.service.trustedDevices().empty());
}

TEST(Settings, TrustedDevicesAreCapped) {
    Store s;
    std::vector<QByteArray> keys;
    // Runs to kMaxTrusted inclusive, one key more than the cap, so the last trust() must push out
    // the first key. The fill byte i + 1 keeps the keys distinct while the cap stays below 256.
    for (int i = 0; i <= SettingsService::kMaxTrusted; ++i) keys.push_back(QByteArray(32, char(i + 1)));
    for (const QByteArray &k : keys) s.service.trust(k, "d");
    EXPECT_EQ(int(s.service.trustedDevices().size()), SettingsService::kMaxTrusted);
    EXPECT_FALSE(s.service.isTrusted(keys.front())) << "the oldest goes";
    EXPECT_TRUE(s.service.isTrusted(keys.back()));
}

TEST(Autostart, TheEntryIsValidForAnyProgramPathAndGoesAgain) {
    const QString validate = QStandardPaths::findExecutable("desktop-file-validate");
    QTemporaryDir home;
    // The second path holds characters that need care in a desktop entry: space, quote, dollar,
    // backtick, backslash and percent. It is written over the first entry, as both share one home.
    for (const QString &program : {QString("/usr/bin/zuvo"), QString("/opt/My Apps/zu\"vo$`\\%x")}) {
        ASSERT_EQ(platform::writeAutostartEntry(program, home.path()), std::nullopt);
        const QString path = platform::autostartEntryPath(home.path());
        EXPECT_EQ(path, home.filePath("autostart/zuvo.desktop"));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(f.readAll());
        EXPECT_TRUE(text.contains(" --hidden\n")) << text.toStdString();
        // The validator is an optional tool; without it only the text check above runs.
        if (!validate.isEmpty()) {
            QProcess p;
            p.start(validate, {path});
            ASSERT_TRUE(p.waitForFinished());
            EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardOutput().toStdString() << text.toStdString();
        }
    }
    EXPECT_EQ(platform::removeAutostartEntry(home.path()), std::nullopt);
    EXPECT_FALSE(QFile::exists(platform::autostartEntryPath(home.path())));
    EXPECT_EQ(platform::removeAutostartEntry(home.path()), std::nullopt) << "already gone is fine";
}

} // namespace

namespace {

TEST(RecentTransfers, KeptAcrossRestartsCappedAndReadWhateverTheFileHolds) {
    QTemporaryDir dir;
    const QString file = dir.filePath("data/recent.json");
    {
        RecentTransfers recent(file);
        EXPECT_TRUE(recent.entries().empty());
        for (int i = 0; i < RecentTransfers::kKept + 5; ++i) {
            RecentTransfer e;
            e.direction = i % 2 ? RecentTransfer::Direction::received : RecentTransfer::Direction::sent;
            e.device = QStringLiteral("Device %1").arg(i);
            e.files = i;
            e.bytes = 1000 * i;
            e.state = RecentTransfer::State::failed;
            e.endedMillis = 1'700'000'000'000 + i;
            e.folder = "/d";
            recent.add(e);
        }
        RecentTransfer hostile;
        hostile.device = QString(5000, QLatin1Char('x'));
        recent.add(hostile);
    }
    RecentTransfers again(file);
    ASSERT_EQ(int(again.entries().size()), RecentTransfers::kKept);
    EXPECT_EQ(again.entries()[0].device.size(), kNameDisplayCap) << "a peer's name is kept cut";
    // Newest first: entry 0 is the long-named one, added last, and entry 1 is the loop's last, i =
    // kKept + 4 = 24 with a cap of 20. 24 is even, hence sent, and 1000 * 24 gives the bytes.
    const RecentTransfer &e = again.entries()[1];
    EXPECT_EQ(e.device, "Device 24");
    EXPECT_EQ(e.direction, RecentTransfer::Direction::sent);
    EXPECT_EQ(e.files, 24);
    EXPECT_EQ(e.bytes, 24'000);
    EXPECT_EQ(e.state, RecentTransfer::State::failed);
    EXPECT_EQ(e.endedMillis, 1'700'000'000'024);

    // Not JSON, entries of the wrong shape, a file too large: what can be read is kept.
    const std::vector<QByteArray> broken = {
        "not json", "{\"a\":1}", "[1, {\"direction\":\"up\",\"state\":\"completed\"}, {\"direction\":\"sent\",\"state\":\"completed\",\"device\":\"ok\"}]",
        QByteArray(RecentTransfers::kMaxFileBytes + 1, ' '),
    };
    for (const QByteArray &bytes : broken) {
        test::writeFile(file, bytes);
        RecentTransfers read(file);
        // Only the third text has a readable entry: 1 is no object and "up" is no direction, which
        // leaves "ok". The other texts give none, hence at most one.
        EXPECT_LE(read.entries().size(), 1u);
        if (!read.entries().empty()) EXPECT_EQ(read.entries()[0].device, "ok");
    }
}

} // namespace
