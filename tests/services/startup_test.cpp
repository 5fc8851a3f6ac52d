/*
 * Checks how start-up settles the device name and identity and which cipher it installs for
 * encrypted channels. A name comes from the computer unless a preference is set, goes into a new
 * identity, and from then on the identity file decides. The tests on the StartUp fixture share its
 * preferences file and the process-wide cipher slot, which is put back after each of them. Names
 * come from a fake source, save in the one test that reads a machine-info file.
 */
#include "app/platform/app_directories.h"
#include "app/services/sodium_aead_cipher.h"
#include "app/services/startup.h"
#include "protocol/channel.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace zuvo;

namespace {

// Hands back its fields untouched, so trimming and the choice between the two names are left to
// the code under test.
class FakeNames : public platform::ComputerNameSource {
public:
    std::optional<QString> pretty;
    QString host;
    std::optional<QString> prettyName() override { return pretty; }
    QString hostName() override { return host; }
};

// Each test starts with empty preferences and no identity.
class StartUp : public ::testing::Test {
protected:
    // Deletes whatever applicationSupportDir() returns, with all its contents, so these tests must
    // run where that is a throwaway directory.
    void SetUp() override {
        QDir(platform::applicationSupportDir()).removeRecursively();
        store = std::make_unique<QSettings>(dir.filePath("prefs.ini"), QSettings::IniFormat);
        previous = EncryptedChannel::cipher;
    }
    void TearDown() override { EncryptedChannel::cipher = previous; }

    // Each call wraps the same store, so a value set through one object is read back through the
    // next.
    SettingsService settings() { return SettingsService(store.get()); }

    // Declared before store because members are destroyed in reverse: QSettings writes its pending
    // changes before the directory is removed.
    QTemporaryDir dir;
    std::unique_ptr<QSettings> store;
    std::shared_ptr<AeadCipher> previous;
};

} // namespace

// Both names are trimmed, and one that is then empty counts as absent: " \t\n" gives way to the
// host name, and a host name of two spaces to the fixed fallback.
TEST(DefaultDeviceName, Fallbacks) {
    struct Case {
        std::optional<QString> pretty;
        QString host, expected;
    } cases[] = {
        {QString("  Studio Mac \n"), "studio", "Studio Mac"},
        {QString(" \t\n"), "studio", "studio"},
        {std::nullopt, "studio", "studio"},
        {std::nullopt, "", platform::kFallbackDeviceName},
        {QString(""), "  ", platform::kFallbackDeviceName},
    };
    for (const auto &c : cases) {
        FakeNames names;
        names.pretty = c.pretty;
        names.host = c.host;
        EXPECT_EQ(defaultDeviceName(names), c.expected);
    }
}

TEST(SystemComputerName, ReadsMachineInfo) {
    QTemporaryDir dir;
    QFile f(dir.filePath("machine-info"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("CHASSIS=laptop\nPRETTY_HOSTNAME=\"Kim's Laptop\"\n");
    f.close();
    platform::SystemComputerName names(f.fileName());
    // hostnamectl needs systemd, which the test namespace lacks; the file is the fallback.
    const auto pretty = names.prettyName();
    ASSERT_TRUE(pretty);
    // The exact name is not compared, since where hostnamectl does answer it may give another one
    // than the file.
    EXPECT_FALSE(pretty->isEmpty());
}

TEST_F(StartUp, FirstStartStoresTheComputerName) {
    FakeNames names;
    names.pretty = "Kim's Laptop";
    const auto s = startUp(names, settings());
    EXPECT_EQ(s.identity.identity().deviceName(), "Kim's Laptop");
    EXPECT_EQ(settings().deviceName(), QString("Kim's Laptop"));
    EXPECT_FALSE(settings().onboardingSeen());
    settings().setOnboardingSeen();
    EXPECT_TRUE(settings().onboardingSeen());
}

TEST_F(StartUp, PreferenceSeedsOnlyANewIdentity) {
    FakeNames names;
    names.pretty = "Computer";
    settings().setDeviceName("Chosen");
    const auto first = startUp(names, settings());
    EXPECT_EQ(first.identity.identity().deviceName(), "Chosen");

    // The file's name wins over a changed preference, which stays as it is.
    settings().setDeviceName("Renamed");
    const auto second = startUp(names, settings());
    EXPECT_EQ(second.identity.identity().deviceName(), "Chosen");
    EXPECT_EQ(settings().deviceName(), QString("Renamed"));

    // Deleting the identity gives a new key under the preference's name.
    QFile::remove(first.identity.dataDir() + "/identity.json");
    const auto third = startUp(names, settings());
    EXPECT_EQ(third.identity.identity().deviceName(), "Renamed");
    // first still holds its identity in memory after the file is gone, so the keys can be
    // compared; a difference shows a new identity and not the old one renamed.
    EXPECT_NE(third.identity.identity().publicKey(), first.identity.identity().publicKey());
}

TEST_F(StartUp, BadIdentityStopsStartUp) {
    FakeNames names;
    const QString dataDir = platform::applicationSupportDir() + "/Zuvo";
    // SetUp() removed the whole tree, so the directory has to be made before the file can be
    // opened. The content is valid JSON, but its name is a number.
    QDir().mkpath(dataDir);
    QFile f(dataDir + "/identity.json");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("{\"deviceName\":7}");
    f.close();
    EXPECT_ANY_THROW(startUp(names, settings()));
    EXPECT_FALSE(settings().deviceName()) << "no name stored after a failed start";
}

TEST_F(StartUp, CipherFallsBackWhenLibsodiumCannotLoad) {
    testing::internal::CaptureStderr();
    const std::string name = installCipher("libsodium-missing.so.0");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(dynamic_cast<BuiltinAeadCipher *>(EncryptedChannel::cipher.get()), nullptr);
    EXPECT_EQ(name, BuiltinAeadCipher().name());
    EXPECT_NE(err.find("libsodium failed to initialise; using the built-in AEAD instead: "), std::string::npos) << err;
    EXPECT_NE(err.find("libsodium-missing.so.0"), std::string::npos) << err;

    // A second call replaces the fallback, so an earlier failure to load does not stick.
    EXPECT_NE(installCipher().find("libsodium"), std::string::npos);
    EXPECT_NE(dynamic_cast<SodiumAeadCipher *>(EncryptedChannel::cipher.get()), nullptr);
}

TEST_F(StartUp, PeersWithDifferentCiphersTalk) {
    auto a = test::makeIdentity("A"), b = test::makeIdentity("B");
    auto builtin = std::make_shared<BuiltinAeadCipher>();
    auto sodium = std::make_shared<SodiumAeadCipher>(SodiumLibrary::load());
    // The lambda is a temporary that lives to the end of this statement, and test::run() finishes
    // the task within it, so the captures stay valid across each co_await.
    test::run([&]() -> QCoro::Task<void> {
        auto pair = test::connectedPair();
        auto responding = EncryptedChannel::accept(pair.accepted.release(), b.identity);
        auto initiator = co_await EncryptedChannel::initiate(pair.client.release(), a.identity);
        auto responder = co_await std::move(responding);
        // One process holds both ends, so switch the slot between the two sides' operations.
        EncryptedChannel::cipher = sodium;
        co_await initiator->send(FrameType::chunk, "from libsodium");
        EncryptedChannel::cipher = builtin;
        Frame f = co_await responder->recv();
        EXPECT_EQ(f.payload, "from libsodium");
        co_await responder->send(FrameType::done, "from built-in");
        EncryptedChannel::cipher = sodium;
        f = co_await initiator->recv();
        EXPECT_EQ(f.payload, "from built-in");
    }());
}
