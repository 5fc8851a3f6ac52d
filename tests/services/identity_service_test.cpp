// The identity service: the file it makes at first start and keeps at every later one.
#include "app/services/identity_service.h"
#include "protocol/crypto.h"
#include "protocol/json.h"
#include "test_support.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace zuvo;

// Starts the service twice over one temporary directory, so the second call meets the file the
// first one left. The bytes read in between serve twice: parsed to check layout and keys, then
// compared with the file after the second start.
TEST(IdentityService, FirstAndSecondStart) {
    QTemporaryDir support;
    const auto first = IdentityService::initializeIn(support.path(), "Studio");
    const QString file = first.dataDir() + "/identity.json";
    EXPECT_EQ(first.dataDir(), support.path() + "/Zuvo");
    EXPECT_EQ(first.partialDir(), support.path() + "/Zuvo/partials");
    ASSERT_TRUE(QFileInfo::exists(file));
    EXPECT_FALSE(QFileInfo::exists(file + ".tmp"));
    // The private key is stored as plain base64, so only the owner may read the file.
    EXPECT_EQ(test::modeOf(file), 0600);

    const QByteArray text = test::readFile(file);
    // Holds only because the name "Studio" has no space itself.
    EXPECT_FALSE(text.contains(' ')) << "compact JSON";
    const Json j = parseJsonUtf8(text);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    // Order counts too: sorted keys would begin with "deviceName".
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "deviceName", "publicKey", "privateKey", "trusted"}));
    EXPECT_EQ(j["version"], 1);
    EXPECT_EQ(j["deviceName"], "Studio");
    EXPECT_TRUE(j["trusted"].is_array() && j["trusted"].empty());
    const QByteArray priv = QByteArray::fromBase64(QByteArray::fromStdString(j["privateKey"].get<std::string>()));
    const QByteArray pub = QByteArray::fromBase64(QByteArray::fromStdString(j["publicKey"].get<std::string>()));
    // Stops here on a wrong size, before priv[31] is read.
    ASSERT_EQ(priv.size(), 32);
    ASSERT_EQ(pub.size(), 32);
    // X25519 clamping: the low three bits of the first byte are clear; in the last, bit 7 is clear
    // and bit 6 set, giving 64 to 127.
    EXPECT_EQ(static_cast<unsigned char>(priv[0]) % 8, 0);
    EXPECT_GE(static_cast<unsigned char>(priv[31]), 64);
    EXPECT_LE(static_cast<unsigned char>(priv[31]), 127);
    EXPECT_EQ(crypto::x25519PublicKey(priv), pub);

    // Second start: the stored identity wins over the name offered now.
    const auto second = IdentityService::initializeIn(support.path(), "Another name");
    EXPECT_EQ(second.identity().publicKey(), first.identity().publicKey());
    EXPECT_EQ(second.identity().fingerprint(), first.identity().fingerprint());
    EXPECT_EQ(second.identity().deviceName(), "Studio");
    EXPECT_EQ(test::readFile(file), text) << "loading never rewrites the file";
}
