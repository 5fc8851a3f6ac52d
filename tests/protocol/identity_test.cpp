/*
 * Tests drive an identity file through LocalIdentity::loadOrCreate, each file in its own temporary
 * directory. The first load creates the file, and later loads must read the same key pair back.
 * Two tests then rewrite the file as edited JSON or raw bytes and load it again, checking either
 * the decoded peer list or that the load throws and leaves the bytes alone.
 */
#include "protocol/crypto.h"
#include "protocol/errors.h"
#include "protocol/identity.h"
#include "protocol/json.h"
#include "test_support.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace zuvo;

TEST(LocalIdentity, FingerprintOfZeroKey) { EXPECT_EQ(LocalIdentity::fingerprintOf(QByteArray(32, '\0')), "66687aad"); }

TEST(LocalIdentity, LeftOverTempFileIsReplacedWithPrivateMode) {
    QTemporaryDir dir;
    const QString file = dir.filePath("identity.json");
    // The leftover sits at the name the save uses for its temporary file. The chmod fixes its mode
    // at 0644 whatever the umask is, so the final 0600 cannot come from the old file.
    test::writeFile(file + ".tmp", "stale");
    ::chmod(QFile::encodeName(file + ".tmp").constData(), 0644);
    const auto id = LocalIdentity::loadOrCreate(file, "Desk");
    EXPECT_EQ(test::modeOf(file), 0600);
    // A different device name is passed on purpose: an equal public key shows that the file was
    // read, not that a second identity was made.
    EXPECT_EQ(LocalIdentity::loadOrCreate(file, "x").publicKey(), id.publicKey());
}

TEST(LocalIdentity, TrustedPeersLoad) {
    QTemporaryDir dir;
    const QString file = dir.filePath("identity.json");
    const auto created = LocalIdentity::loadOrCreate(file, "Desk");
    Json j = parseJsonUtf8(test::readFile(file));
    const std::string keyA = QByteArray(32, 'a').toBase64().toStdString();
    const std::string keyB = QByteArray(32, 'b').toBase64().toStdString();
    // Three entries hold two distinct keys, in the order A, B, A. They also cover a date without
    // milliseconds and an address that is given, absent or null.
    j["trusted"] = Json::array({
        {{"publicKey", keyA}, {"deviceName", "Phone"}, {"pairedAt", "2026-01-02T03:04:05.678Z"}},
        {{"publicKey", keyB},
         {"deviceName", "Tablet"},
         {"pairedAt", "2026-01-02T03:04:05Z"},
         {"lastSeenAddress", "10.0.0.2"}},
        {{"publicKey", keyA},
         {"deviceName", "Phone renamed"},
         {"pairedAt", "2026-02-01T00:00:00.000Z"},
         {"lastSeenAddress", nullptr}},
    });
    test::writeFile(file, jsonBytes(j));
    const auto loaded = LocalIdentity::loadOrCreate(file, "unused");
    // The repeated key collapses: the later entry's values win, but it keeps the first one's
    // place, giving "Phone renamed" and then "Tablet". ASSERT stops the test here, before the
    // indexing below could run past the end.
    ASSERT_EQ(loaded.trusted().size(), 2u);
    // The file stores just the public key, so the fingerprint in each pair is derived on load.
    EXPECT_EQ(loaded.trusted()[0].first, LocalIdentity::fingerprintOf(QByteArray(32, 'a')));
    EXPECT_EQ(loaded.trusted()[0].second.deviceName, "Phone renamed");
    EXPECT_FALSE(loaded.trusted()[0].second.lastSeenAddress);
    EXPECT_EQ(loaded.trusted()[1].second.lastSeenAddress, QString("10.0.0.2"));
    // A peer without an address writes no such key; the date keeps UTC and milliseconds.
    const Json peer = loaded.trusted()[0].second.toJson();
    EXPECT_FALSE(peer.contains("lastSeenAddress"));
    EXPECT_EQ(peer["pairedAt"], "2026-02-01T00:00:00.000Z");

    // Everything but the peer list stays as created, so a missing "trusted" key must mean no peers
    // and not a new identity.
    j.erase("trusted");
    test::writeFile(file, jsonBytes(j));
    EXPECT_TRUE(LocalIdentity::loadOrCreate(file, "unused").trusted().empty());
    EXPECT_EQ(LocalIdentity::loadOrCreate(file, "unused").publicKey(), created.publicKey());
}

TEST(LocalIdentity, BadFileFailsAndStaysUntouched) {
    QTemporaryDir dir;
    const QString file = dir.filePath("identity.json");
    LocalIdentity::loadOrCreate(file, "Desk");
    Json good = parseJsonUtf8(test::readFile(file));

    // Both helpers copy the valid document and change one key, so a case cannot inherit damage
    // from an earlier one.
    auto with = [&](const char *key, Json value) {
        Json j = good;
        j[key] = std::move(value);
        return jsonBytes(j);
    };
    auto without = [&](const char *key) {
        Json j = good;
        j.erase(key);
        return jsonBytes(j);
    };
    const QByteArray full = jsonBytes(good);
    const std::vector<std::pair<const char *, QByteArray>> cases = {
        {"truncated", full.left(full.size() / 2)},
        {"not UTF-8", QByteArray("{\"deviceName\":\"\xff\"}")},
        {"not an object", "[1,2]"},
        {"deviceName not a string", with("deviceName", 5)},
        {"deviceName missing", without("deviceName")},
        {"privateKey missing", without("privateKey")},
        {"publicKey missing", without("publicKey")},
        {"privateKey bad Base64", with("privateKey", "***")},
        {"privateKey 31 bytes", with("privateKey", QByteArray(31, 'k').toBase64().toStdString())},
        {"trusted not an array", with("trusted", "none")},
        {"trusted element not an object", with("trusted", Json::array({1}))},
        {"pairedAt unparsable",
         with("trusted", Json::array({{{"publicKey", "AAAA"}, {"deviceName", "x"}, {"pairedAt", "yesterday"}}}))},
    };
    for (const auto &[what, bytes] : cases) {
        test::writeFile(file, bytes);
        EXPECT_ANY_THROW(LocalIdentity::loadOrCreate(file, "Fresh")) << what;
        // A load that fell back to creating an identity would overwrite the user's key, so the
        // bytes are compared after the throw.
        EXPECT_EQ(test::readFile(file), bytes) << what << ": file changed";
    }
}
