/*
 * Checks the state the desktop app keeps between runs against real files in temporary folders:
 * preferences, trusted devices, the autostart entry, recent transfers and known devices. The
 * recurring path is to write through one object, build a second one over the same file or
 * QSettings, and compare what it reads, as after a restart. Other tests put hand-made bytes in the
 * file first and expect bad entries to be dropped, good ones kept and sizes bounded. Where a
 * QSettings file is changed from outside, sync() has to run before the write and again after it.
 */
#include "app/platform/autostart.h"
#include "app/services/known_devices.h"
#include "app/services/recent_transfers.h"
#include "app/services/settings_service.h"
#include "app/text/display_text.h"
#include "protocol/identity.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace zuvo;

namespace {

// The member order matters. The settings take their path from the folder and the service points at
// the settings; on destruction the order reverses, so QSettings writes its last changes while the
// folder still exists.
struct Store {
    QTemporaryDir dir;
    QSettings settings{dir.filePath("prefs.ini"), QSettings::IniFormat};
    SettingsService service{&settings};
};

TEST(Settings, AFolderFilesCannotBeSavedInIsRefusedAndTheOldOneKept) {
    Store s;
    // Neither level of this path exists yet, so accepting it includes creating both. It is passed
    // with a trailing slash and read back without one.
    const QString good = s.dir.filePath("Received/Here");
    EXPECT_EQ(s.service.setReceiveFolder(good + "/"), std::nullopt);
    EXPECT_EQ(s.service.receiveFolder(), good);
    EXPECT_TRUE(QFileInfo(good).isDir());
    // Hidden entries are listed too, because a file written to test the folder could well have a
    // name that starts with a dot.
    EXPECT_TRUE(QDir(good).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden).isEmpty())
        << "no probe left";

    // One plain file serves two refusals: given as the folder itself, and as the parent of a
    // folder that therefore cannot be created.
    QFile file(s.dir.filePath("a-file"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The reasons are compared as whole strings, so a change of wording has to be made here too.
    // /proc is an existing folder in which even root cannot create a file, which makes the last
    // case independent of the account.
    const std::vector<std::pair<QString, QString>> refused = {
        {"relative/folder", "not a full path"},
        {file.fileName(), "not a folder"},
        {file.fileName() + "/below", "it cannot be created"},
        {"/proc", "files cannot be written in it"},
    };
    // The old folder is checked after each refusal, so a candidate must be judged before anything
    // is stored.
    for (const auto &[folder, reason] : refused) {
        EXPECT_EQ(s.service.setReceiveFolder(folder), reason) << folder.toStdString();
        EXPECT_EQ(s.service.receiveFolder(), good);
    }
    // An empty string is not refused like a relative path. It clears the choice, and receiveFolder
    // then has no value at all.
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
    // An empty key is asked about while the list holds a device, so it must not match by accident.
    EXPECT_FALSE(s.service.isTrusted({}));
    ASSERT_EQ(s.service.trustedDevices().size(), 1u);
    EXPECT_EQ(s.service.trustedDevices()[0].fingerprint, LocalIdentity::fullFingerprintOf(keyA));
    EXPECT_EQ(s.service.trustedDevices()[0].name, "Pixel 8 renamed");

    // A store that names a device by its 8 digits (or anything but 64) trusts nobody.
    s.settings.beginWriteArray(SettingsService::kTrustedKey, 2);
    // Entry 0 gets the short fingerprint of B and entry 1 the full one of A. Only the second may
    // count, or any key that shares a few digits with a trusted one would be accepted.
    s.settings.setArrayIndex(0);
    s.settings.setValue("fingerprint", LocalIdentity::fingerprintOf(keyB));
    s.settings.setArrayIndex(1);
    s.settings.setValue("fingerprint", LocalIdentity::fullFingerprintOf(keyA));
    s.settings.endArray();
    // A new service is needed to see these entries, because the first one goes on using the list
    // it has already read.
    SettingsService started(&s.settings);
    EXPECT_FALSE(started.isTrusted(keyB));
    EXPECT_TRUE(started.isTrusted(keyA));

    // forget takes the full fingerprint as text, while trust and isTrusted take the key's bytes.
    started.forget(LocalIdentity::fullFingerprintOf(keyA));
    EXPECT_FALSE(started.isTrusted(keyA));
    EXPECT_TRUE(started.trustedDevices().empty());
}

TEST(Settings, TextsOfATrustedDeviceGoToTheClipboardOnlyWhenChosenForIt) {
    Store s;
    const test::TempIdentity a = test::makeIdentity("A"), b = test::makeIdentity("B");
    const QByteArray keyA = a.identity.publicKey(), keyB = b.identity.publicKey();
    const QString fpA = LocalIdentity::fullFingerprintOf(keyA), fpB = LocalIdentity::fullFingerprintOf(keyB);
    s.service.trust(keyA, "Pixel 8");
    EXPECT_FALSE(s.service.copiesTextsOf(keyA)); // off by default
    s.service.setCopyTexts(fpA, true);
    s.service.setCopyTexts(fpB, true); // not trusted: nothing to turn on
    EXPECT_TRUE(s.service.copiesTextsOf(keyA));
    EXPECT_FALSE(s.service.copiesTextsOf(keyB));
    EXPECT_FALSE(s.service.copiesTextsOf({}));
    s.service.trust(keyA, "Pixel 8 renamed"); // trusted again: the choice stays
    // Read through a new service, so the choice must be in the store and not just in memory.
    EXPECT_TRUE(SettingsService(&s.settings).copiesTextsOf(keyA));
    s.service.setCopyTexts(fpA, false);
    EXPECT_FALSE(SettingsService(&s.settings).copiesTextsOf(keyA));
    // Turned on again first, because after the previous step the answer would be false whether or
    // not forget removed the choice.
    s.service.setCopyTexts(fpA, true);
    s.service.forget(fpA);
    EXPECT_FALSE(s.service.copiesTextsOf(keyA));
    // A stored value other than a plain yes leaves it off.
    s.service.trust(keyA, "Pixel 8");
    // The list holds just this device, so index 0 is its entry. The value starts with a 1 but has
    // more after it, so it has to be compared as a whole.
    s.settings.beginWriteArray(SettingsService::kTrustedKey, 1);
    s.settings.setArrayIndex(0);
    s.settings.setValue("copy_texts", "1; rm -rf");
    s.settings.endArray();
    EXPECT_FALSE(SettingsService(&s.settings).copiesTextsOf(keyA));
}

// The list is read once: offers are checked against what is kept, which a change of the file
// behind Zuvo's back does not move, and what Zuvo trusts or forgets is seen at once (by copies
// of the service too) and is what the store then holds.
TEST(Settings, TrustedDevicesAreReadOnceAndWrittenThrough) {
    Store s;
    const test::TempIdentity a = test::makeIdentity("A"), b = test::makeIdentity("B");
    const QByteArray keyA = a.identity.publicKey(), keyB = b.identity.publicKey();
    s.service.trust(keyA, "A");
    // The copy is made while A is trusted. Further down, the original must see what the copy
    // forgets and the copy what the original trusts, which works only if both use one list.
    SettingsService copy = s.service;

    // Writes out pending changes now. Left pending, they could be merged over the file that is
    // about to be written by hand.
    s.settings.sync();
    const QString file = s.settings.fileName();
    test::writeFile(file, "[trusted_devices]\n1\\fingerprint=" + LocalIdentity::fullFingerprintOf(keyB).toLatin1() +
                              "\nsize=1\n");
    // Makes QSettings load the changed file, so that a service built from here on finds B in it.
    s.settings.sync();
    // Shows that the new file did arrive in the store. Without this, the loop below could pass
    // merely because the outside write had no effect.
    ASSERT_TRUE(SettingsService(&s.settings).isTrusted(keyB)) << "the store itself sees the new file";
    for (int offer = 0; offer < 1000; ++offer) {
        ASSERT_TRUE(s.service.isTrusted(keyA));
        ASSERT_FALSE(s.service.isTrusted(keyB));
    }

    copy.forget(LocalIdentity::fullFingerprintOf(keyA));
    EXPECT_FALSE(s.service.isTrusted(keyA));
    s.service.trust(keyB, "B");
    EXPECT_TRUE(copy.isTrusted(keyB));
    // The file from outside held B and the kept list held A. After forgetting A and trusting B the
    // store has one entry, B, so each change writes out the kept list.
    SettingsService started(&s.settings);
    EXPECT_TRUE(started.isTrusted(keyB));
    EXPECT_FALSE(started.isTrusted(keyA));
    EXPECT_EQ(started.trustedDevices().size(), 1u);
}

// A stored list of any size is read up to a bound; entries that are malformed or too long are
// ignored in one line of the log that names no key, and the good ones still trust.
TEST(Settings, ChosenInterfaces) {
    struct Case {
        const char *what;
        QStringList set;
        QStringList read;
    };
    // In the third case " eth0 " is trimmed to eth0, the empty name and the second eth0 are
    // dropped, and so is the name of 65 characters. A lone blank trims to nothing and leaves the
    // list empty, which means automatic.
    const std::vector<Case> cases = {
        {"nothing chosen: automatic", {}, {}},
        {"names kept in order", {"wlan0", "eth0"}, {"wlan0", "eth0"}},
        {"blanks, repeats and over-long names left out", {" eth0 ", "", "eth0", QString(65, 'x')}, {"eth0"}},
        {"all", {"all"}, {"all"}},
        {"back to automatic", {" "}, {}},
    };
    Store s;
    EXPECT_TRUE(s.service.interfaces().isEmpty());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        s.service.setInterfaces(c.set);
        EXPECT_EQ(s.service.interfaces(), c.read);
        EXPECT_EQ(SettingsService(&s.settings).interfaces(), c.read); // stored
    }
    // These names go into the store past setInterfaces, so the limit has to be applied on reading
    // as well. The same service object sees them at once: unlike the trusted devices, the
    // interfaces are not kept from an earlier read.
    QStringList many;
    for (int i = 0; i < 100; ++i) many << QStringLiteral("if%1").arg(i);
    s.settings.setValue(SettingsService::kInterfacesKey, many); // written by hand: read bounded
    EXPECT_EQ(s.service.interfaces().size(), SettingsService::kMaxInterfaces);
}

TEST(Settings, AnOversizedStoredTrustedListIsReadBounded) {
    Store s;
    std::vector<QByteArray> keys;
    std::vector<QByteArray> fps;
    for (int i = 0; i < 5; ++i) {
        // Each key is one byte repeated 32 times, A to E, which gives five different fingerprints.
        keys.push_back(QByteArray(32, char(0x41 + i)));
        fps.push_back(LocalIdentity::fullFingerprintOf(keys.back()).toLatin1());
    }
    // As QSettings writes the list, with a size of 3,000,000.
    const QByteArray ini = "[General]\ndevice_name=Desk\n\n[trusted_devices]\n"
                           "1\\fingerprint=" +
                           fps[0] +
                           "\n1\\name=Pixel 8\n"
                           "2\\fingerprint=" +
                           fps[1].left(8) +
                           "\n"
                           "3\\fingerprint=" +
                           fps[1] + QByteArray(100'000, '0') +
                           "\n"
                           "4\\fingerprint=" +
                           fps[2] + "\n4\\name=" + QByteArray(100'000, 'x') +
                           "\n"
                           "5\\fingerprint=" +
                           fps[3] + "\n5\\name=" + QByteArray(500, 'y') +
                           "\n"
                           "1001\\fingerprint=" +
                           fps[4] +
                           "\n"
                           "size=3000000\n";
    s.settings.sync();
    test::writeFile(s.settings.fileName(), ini);
    s.settings.sync();

    // The capture spans construction and the first lookups, so the count of log lines holds
    // whichever of them reads the list.
    testing::internal::CaptureStderr();
    SettingsService started(&s.settings);
    const std::vector<TrustedDevice> devices = started.trustedDevices();
    std::vector<bool> trusted;
    for (const QByteArray &k : keys) trusted.push_back(started.isTrusted(k));
    const QString log = QString::fromStdString(testing::internal::GetCapturedStderr());

    // Key 0 is a good entry. Key 1 appears cut to 8 digits and again with 100,000 zeros after it,
    // and neither counts. Key 2 has a good fingerprint but a name of 100,000 characters, which
    // drops the entry. Key 3 has a name of 500, which is only cut. Key 4 sits at index 1001, past
    // what is read.
    EXPECT_EQ(trusted, (std::vector<bool>{true, false, false, true, false}));
    EXPECT_EQ(started.deviceName(), "Desk");
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].name, "Pixel 8");
    EXPECT_EQ(devices[1].name.size(), kNameDisplayCap) << "a long name is kept cut";
    EXPECT_EQ(log.count("[settings]"), 1) << log.toStdString();
    // Looking for the first 8 digits covers both forms, since a full fingerprint in the log would
    // contain them too.
    for (const QByteArray &fp : fps) EXPECT_FALSE(log.contains(QString::fromLatin1(fp.left(8)))) << log.toStdString();

    // Zuvo's next write leaves the store bounded.
    started.forget(QString::fromLatin1(fps[0]));
    // Of the two good entries one was forgotten, so the stored size falls from 3,000,000 to 1.
    // endArray must follow, or later keys would be looked up inside the array.
    EXPECT_EQ(s.settings.beginReadArray(SettingsService::kTrustedKey), 1);
    s.settings.endArray();
}

TEST(Settings, TrustedDevicesAreCapped) {
    Store s;
    std::vector<QByteArray> keys;
    // The loop includes the limit itself and so makes one key too many. A single byte tells the
    // keys apart, so they stay different only while kMaxTrusted is at most 255.
    for (int i = 0; i <= SettingsService::kMaxTrusted; ++i) keys.push_back(QByteArray(32, char(i + 1)));
    for (const QByteArray &k : keys) s.service.trust(k, "d");
    EXPECT_EQ(int(s.service.trustedDevices().size()), SettingsService::kMaxTrusted);
    EXPECT_FALSE(s.service.isTrusted(keys.front())) << "the oldest goes";
    EXPECT_TRUE(s.service.isTrusted(keys.back()));
}

// The program of an Exec line read back as a desktop entry reader would: the string value's
// escapes, then the first argument (quoted or bare) with its own escapes and %% undone.
QString execProgram(const QString &line) {
    // Two layers are undone in order. The text "/opt/zu\\"vo" first becomes "/opt/zu\"vo", and the
    // second pass then turns \" into a quote inside the argument. Swapping the passes would end
    // the argument too early.
    QString value;
    for (qsizetype i = 0; i < line.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept as it is.
        if (line[i] != u'\\' || i + 1 == line.size()) {
            value += line[i];
            continue;
        }
        const QChar e = line[++i];
        value += e == u's'   ? QChar(u' ')
                 : e == u'n' ? QChar(u'\n')
                 : e == u't' ? QChar(u'\t')
                 : e == u'r' ? QChar(u'\r')
                             : e;
    }
    QString program;
    qsizetype i = 0;
    if (value.startsWith(u'"')) {
        // The argument ends at the first quote that has no backslash before it, so spaces and
        // escaped quotes stay part of the program.
        for (i = 1; i < value.size() && value[i] != u'"'; ++i) {
            if (value[i] == u'\\' && i + 1 < value.size()) ++i;
            program += value[i];
        }
    } else {
        for (; i < value.size() && value[i] != u' '; ++i) program += value[i];
    }
    // Done last, on the finished argument. Pairs are replaced from the left without overlap: %%f
    // gives %f, and %%%%u gives %%u.
    return program.replace(QStringLiteral("%%"), QStringLiteral("%"));
}

// Whatever the program's path holds, the entry has one Exec line that names that program and
// passes the validator; a path no entry can name (a line break, a control character) is
// refused in words and nothing is written.
TEST(Autostart, TheEntryIsValidForAnyProgramPathAndGoesAgain) {
    // Empty when the validator is not installed. The checks by execProgram still run then, and
    // only the validator's own verdict is left out.
    const QString validate = QStandardPaths::findExecutable("desktop-file-validate");
    struct Case {
        QString program;
        bool written;
    };
    // The tab is the one control character here that is accepted. In "/opt/my zuvo/zuvo --evil"
    // the whole text is the program's path, so the part after the space must come back inside the
    // program and not as an argument.
    const std::vector<Case> cases = {
        {"/usr/bin/zuvo", true},
        {"/opt/My Apps/zu\"vo$`\\%x", true},
        {"/opt/zuvo\nExec=/bin/sh -c evil", false},
        {"/opt/zuvo\rExec=/bin/sh", false},
        {"/opt/zu\x01vo", false},
        {"/opt/zu\x7fvo", false},
        {"", false},
        {"/opt/zu\tvo", true},
        {"/opt/zu\"vo", true},
        {"/opt/$HOME/zuvo", true},
        {"/opt/`id`/zuvo", true},
        {"/opt/zu\\nvo\\", true},
        {"/opt/my zuvo/zuvo --evil", true},
        {"/opt/100%/zuvo %f %%u", true},
        {"/opt/zu'vo;#&|<>*?()~", true},
        {QString::fromUtf8("/opt/zuvö/ズボ"), true},
    };
    QTemporaryDir home;
    const QString path = platform::autostartEntryPath(home.path());
    EXPECT_EQ(path, home.filePath("autostart/zuvo.desktop"));
    for (const Case &c : cases) {
        const std::string label = QString(c.program).replace('\n', "\\n").replace('\r', "\\r").toStdString();
        // Removes the entry of the case before, which would otherwise be found after a refusal.
        QFile::remove(path);
        const std::optional<QString> failed = platform::writeAutostartEntry(c.program, home.path());
        EXPECT_EQ(!failed, c.written) << label << ": " << failed.value_or("").toStdString();
        if (!c.written) {
            EXPECT_FALSE(QFile::exists(path)) << label;
            continue;
        }
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(f.readAll());
        // Leading blanks are allowed in the pattern so that an Exec line smuggled in with an
        // indent is counted as well; exactly one may be left.
        const QStringList execs = text.split('\n').filter(QRegularExpression("^\\s*Exec"));
        ASSERT_EQ(execs.size(), 1) << label << "\n" << text.toStdString();
        EXPECT_TRUE(execs[0].endsWith(" --hidden")) << text.toStdString();
        // Skips the five characters of "Exec=". execProgram stops after the first argument, so the
        // trailing --hidden is checked separately above.
        EXPECT_EQ(execProgram(execs[0].mid(5)), c.program) << label << "\n" << text.toStdString();
        if (!validate.isEmpty()) {
            QProcess p;
            p.start(validate, {path});
            ASSERT_TRUE(p.waitForFinished());
            EXPECT_EQ(p.exitCode(), 0) << label << "\n"
                                       << p.readAllStandardOutput().toStdString() << text.toStdString();
        }
    }
    // The last case was a written one, so there is an entry to remove here. The second removal
    // then finds nothing and still reports success.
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
        // The block ends this object before the file is read again. The data folder does not exist
        // beforehand, so saving has to create it.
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
        // Added last, so it comes back as entry 0 and pushes the numbered entries one place down.
        RecentTransfer hostile;
        hostile.device = QString(5000, QLatin1Char('x'));
        recent.add(hostile);
    }
    RecentTransfers again(file);
    ASSERT_EQ(int(again.entries().size()), RecentTransfers::kKept);
    EXPECT_EQ(again.entries()[0].device.size(), kNameDisplayCap) << "a peer's name is kept cut";
    const RecentTransfer &e = again.entries()[1];
    // The loop ends at i = kKept + 4, and the expected 24 makes kKept 20. The direction (24 is
    // even), the file count, the bytes and the time below follow from the same number, so changing
    // kKept means changing them.
    EXPECT_EQ(e.device, "Device 24");
    EXPECT_EQ(e.direction, RecentTransfer::Direction::sent);
    EXPECT_EQ(e.files, 24);
    EXPECT_EQ(e.bytes, 24'000);
    EXPECT_EQ(e.state, RecentTransfer::State::failed);
    EXPECT_EQ(e.endedMillis, 1'700'000'000'024);

    // Not JSON, entries of the wrong shape, a file too large: what can be read is kept.
    const std::vector<QByteArray> broken = {
        "not json",
        "{\"a\":1}",
        "[1, {\"direction\":\"up\",\"state\":\"completed\"}, "
        "{\"direction\":\"sent\",\"state\":\"completed\",\"device\":\"ok\"}]",
        QByteArray(RecentTransfers::kMaxFileBytes + 1, ' '),
    };
    for (const QByteArray &bytes : broken) {
        test::writeFile(file, bytes);
        RecentTransfers read(file);
        // Only the third input has a readable entry: the number and the entry with direction "up"
        // are dropped and "ok" stays. The others give an empty list.
        EXPECT_LE(read.entries().size(), 1u);
        if (!read.entries().empty()) {
            EXPECT_EQ(read.entries()[0].device, "ok");
        }
    }
}

} // namespace

namespace {

// Makes a 64-digit lower-case hex fingerprint padded with zeros: keyOf(10) is 63 zeros and an a.
QString keyOf(int i) { return QStringLiteral("%1").arg(i, 64, 16, QLatin1Char('0')); }

TEST(KnownDevices, RememberedNewestFirstBoundedAndKeptAcrossRestarts) {
    QTemporaryDir dir;
    const QString file = dir.filePath("data/known.json");
    {
        KnownDevices known(file);
        EXPECT_TRUE(known.devices().empty());
        // Three devices more than are kept, so numbers 0 to 2 fall out while 5 and 10, which are
        // used again below, are still there.
        for (int i = 0; i < KnownDevices::kKept + 3; ++i)
            ASSERT_TRUE(known.remember(keyOf(i), QStringLiteral("Device %1").arg(i), "linux", "10.0.0.1", 53317));
        // Addresses of one device: newest first, a few, none twice.
        for (const char *host : {"10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.3"})
            known.remember(keyOf(5), "", "", host, 5000);
        // 10 is chosen because its key holds a letter; the keys of 0 to 9 look the same in
        // capitals. The call also puts device 10 at the front.
        EXPECT_TRUE(known.remember(keyOf(10).toUpper(), QString(5000, 'x'), "linux", "laptop.local"))
            << "a key in capitals is the same key";
    }
    KnownDevices again(file);
    ASSERT_EQ(int(again.devices().size()), KnownDevices::kKept);
    const KnownDevice &first = again.devices()[0];
    EXPECT_EQ(first.fullFingerprint, keyOf(10));
    EXPECT_EQ(first.name.size(), kNameDisplayCap) << "a peer's name is kept cut";
    EXPECT_EQ(first.hosts, QStringList({"laptop.local", "10.0.0.1"}));
    const KnownDevice &five = again.devices()[1];
    EXPECT_EQ(five.name, "Device 5") << "an empty name keeps the last one";
    // Device 5 starts with 10.0.0.1. After .2 to .5 the list is .5, .4, .3, .2, with .1 dropped as
    // the fifth; the repeated .3 then moves to the front instead of being added twice.
    EXPECT_EQ(five.hosts, QStringList({"10.0.0.3", "10.0.0.5", "10.0.0.4", "10.0.0.2"}));
    EXPECT_EQ(five.port, 5000);
    EXPECT_FALSE(again.find(keyOf(0))) << "the oldest went";
    EXPECT_TRUE(again.forget(keyOf(5)));
    // The result tells whether there was something to forget, so the second call gives false.
    EXPECT_FALSE(again.forget(keyOf(5)));
    EXPECT_FALSE(KnownDevices(file).find(keyOf(5))) << "forgetting is saved";
}

TEST(KnownDevices, WhatIsRefusedAndWhatAFileThatCannotBeReadGives) {
    QTemporaryDir dir;
    const QString file = dir.filePath("known.json");
    KnownDevices known(file);
    struct Case {
        const char *what;
        QString key;
        QString host;
        int port;
    };
    // Each case breaks one field and leaves the others good, so a refusal can be put down to that
    // field.
    const std::vector<Case> refused = {
        {"a short fingerprint", "0123abcd", "10.0.0.1", 53317},
        {"not hex", QString(64, 'g'), "10.0.0.1", 53317},
        {"a host with a slash", keyOf(1), "../etc", 53317},
        {"a host with a space", keyOf(1), "a b", 53317},
        {"an empty host", keyOf(1), "", 53317},
        {"port 0", keyOf(1), "10.0.0.1", 0},
        {"port 65536", keyOf(1), "10.0.0.1", 65536},
    };
    for (const Case &c : refused) EXPECT_FALSE(known.remember(c.key, "x", "linux", c.host, c.port)) << c.what;
    EXPECT_TRUE(known.devices().empty());

    // Has no port, so reading must fill in 53317, as checked below.
    const QByteArray good = "{\"key\":\"" + keyOf(7).toLatin1() + "\",\"name\":\"ok\",\"hosts\":[\"10.0.0.7\"]}";
    const std::vector<std::pair<const char *, QByteArray>> files = {
        {"not json", "not json"},
        {"an object", "{\"a\":1}"},
        {"bad entries beside a good one",
         "[1, {\"key\":\"abc\",\"hosts\":[\"10.0.0.1\"]}, {\"key\":\"" + keyOf(8).toLatin1() +
             "\",\"hosts\":[\"a/b\"]}, {\"key\":\"" + keyOf(9).toLatin1() + "\",\"hosts\":[\"1.2.3.4\"],\"port\":70000}, " +
             good + ", " + good + "]"},
        {"too large", QByteArray(KnownDevices::kMaxFileBytes + 1, ' ')},
    };
    for (const auto &[what, bytes] : files) {
        test::writeFile(file, bytes);
        KnownDevices read(file);
        // In the mixed file the number, the short key, the bad host and port 70000 are dropped,
        // and the good entry that stands there twice counts once. The name check rules out that a
        // wrong one survived.
        EXPECT_LE(read.devices().size(), 1u) << what;
        if (!read.devices().empty()) {
            EXPECT_EQ(read.devices()[0].name, "ok") << what;
            EXPECT_EQ(read.devices()[0].port, 53317) << what;
        }
    }
}

TEST(KnownDevices, TypedAddresses) {
    struct Case {
        const char *typed;
        std::optional<std::pair<QString, int>> parsed;
    };
    // Without a port 53317 is used. Brackets are needed to give an IPv6 address a port, since the
    // colons of a bare ::1 all belong to the address. A port must be plain digits from 1 to 65535,
    // so 0, 65536, +80 and an empty one are refused.
    const std::vector<Case> cases = {
        {"192.168.1.20", std::pair{QString("192.168.1.20"), 53317}},
        {" 192.168.1.20:5000 ", std::pair{QString("192.168.1.20"), 5000}},
        {"laptop.local", std::pair{QString("laptop.local"), 53317}},
        {"my-laptop:1", std::pair{QString("my-laptop"), 1}},
        {"[fe80::1]:65535", std::pair{QString("fe80::1"), 65535}},
        {"::1", std::pair{QString("::1"), 53317}},
        {"10.0.0.1:0", std::nullopt},
        {"10.0.0.1:65536", std::nullopt},
        {"10.0.0.1:", std::nullopt},
        {"10.0.0.1:+80", std::nullopt},
        {"10.0.0.1:８０", std::nullopt},
        {"", std::nullopt},
        {"a b", std::nullopt},
        {"host;rm -rf ~", std::nullopt},
        {"$(reboot)", std::nullopt},
        {"../../etc/passwd", std::nullopt},
        {"-oProxy", std::nullopt},
        {"[::1", std::nullopt},
        {"[::1]x", std::nullopt},
        {"fe80::1%eth0", std::nullopt},
        {"ä.local", std::nullopt},
    };
    for (const Case &c : cases) {
        const auto got = parseTypedAddress(QString::fromUtf8(c.typed));
        // Fatal, because the block below reads the expected pair whenever there is a result;
        // without this check that pair could be missing.
        ASSERT_EQ(got.has_value(), c.parsed.has_value()) << c.typed;
        if (got) {
            EXPECT_EQ(got->host, c.parsed->first) << c.typed;
            EXPECT_EQ(int(got->port), c.parsed->second) << c.typed;
        }
    }
    EXPECT_FALSE(parseTypedAddress(QString(300, 'a'))) << "a name too long";
    // A label of a DNS name may have 63 characters, so 64 is the first length that is too long,
    // even though the whole name is short.
    EXPECT_FALSE(parseTypedAddress(QString(64, 'a') + ".local")) << "a label too long";
}

} // namespace
