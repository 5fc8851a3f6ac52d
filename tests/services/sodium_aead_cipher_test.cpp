// The libsodium cipher beside the built-in one: the same bytes, the same refusals, its key cache
// and the keys prepared per connection.
#include "app/services/sodium_aead_cipher.h"
#include "protocol/aead.h"
#include "protocol/channel.h"
#include "protocol/crypto.h"
#include "test_support.h"

#include <gtest/gtest.h>

using namespace zuvo;

namespace {

std::shared_ptr<SodiumLibrary> sodium() {
    // Loaded on the first call and then shared, so the tests that call this use one library
    // object.
    static auto lib = SodiumLibrary::load();
    return lib;
}

} // namespace

TEST(AeadCiphers, BuiltinAndSodiumOpenEachOther) {
    BuiltinAeadCipher builtin;
    SodiumAeadCipher sodiumCipher(sodium());
    // Size 0 leaves a sealed result of the 16-byte tag alone, and 63, 64 and 65 fall on either
    // side of a 64-byte boundary, where a slip in splitting the data would show.
    for (int size : {0, 1, 63, 64, 65, 1000, 262'148}) {
        const QByteArray key = crypto::randomBytes(32);
        const QByteArray nonce = crypto::randomBytes(24);
        const QByteArray plaintext = crypto::randomBytes(size);
        const QByteArray a = builtin.seal(key, nonce, plaintext);
        const QByteArray b = sodiumCipher.seal(key, nonce, plaintext);
        EXPECT_EQ(a.size(), size + 16);
        // With key and nonce both given, sealing has no random part left, so the two results can
        // be compared byte for byte and not only by opening them.
        EXPECT_EQ(a, b) << "size " << size;
        EXPECT_EQ(sodiumCipher.open(key, nonce, a), plaintext);
        EXPECT_EQ(builtin.open(key, nonce, b), plaintext);
    }
}

TEST(AeadCiphers, TamperingFailsAuthentication) {
    BuiltinAeadCipher builtin;
    SodiumAeadCipher sodiumCipher(sodium());
    const QByteArray key = crypto::randomBytes(32);
    const QByteArray otherKey = crypto::randomBytes(32);
    const QByteArray nonce = crypto::randomBytes(24);
    const QByteArray sealed = builtin.seal(key, nonce, "attack at dawn");

    // Takes its array by value, so each call changes one bit of a fresh copy and sealed itself
    // stays good for the next case.
    auto flip = [](QByteArray b, int index, int bit) {
        b[index] = char(b[index] ^ (1 << bit));
        return b;
    };
    QByteArray otherNonce = nonce;
    otherNonce[23] = char(otherNonce[23] ^ 1);
    struct Case {
        const char *what;
        QByteArray key, nonce, sealed;
    };
    // A tag is 16 bytes, so 15 bytes or none cannot even hold one; such input must be refused with
    // the same exception as a wrong tag, before any length is worked out from it.
    std::vector<Case> cases = {
        {"other key", otherKey, nonce, sealed},
        {"other nonce", key, otherNonce, sealed},
        {"truncated to 15 bytes", key, nonce, sealed.left(15)},
        {"empty", key, nonce, QByteArray()},
        {"tag cut short", key, nonce, sealed.left(sealed.size() - 1)},
    };
    // The text has 14 bytes and the tag 16, so this adds 30 * 2 = 60 cases, with the lowest and
    // the highest bit of each byte, in ciphertext and tag alike.
    for (int i = 0; i < sealed.size(); ++i) {
        for (int bit : {0, 7}) cases.push_back({"flipped bit", key, nonce, flip(sealed, i, bit)});
    }
    for (AeadCipher *cipher : std::initializer_list<AeadCipher *>{&builtin, &sodiumCipher}) {
        for (const auto &c : cases) {
            EXPECT_THROW(cipher->open(c.key, c.nonce, c.sealed), AeadAuthException) << cipher->name() << ": " << c.what;
        }
    }
    // The loop above has shown that this input throws; here the text of the exception is compared.
    try {
        builtin.open(key, nonce, sealed.left(15));
    } catch (const AeadAuthException &e) {
        EXPECT_STREQ(e.what(), "AeadAuthException: AEAD authentication failed");
    }
}

// Nine keys meet a cache of eight. keys[0] went in first, so keys[8] pushes it out and keys[1] to
// keys[8] remain in that order. Were a lookup to refresh an entry, the second use of keys[0] would
// save it and keys[1] would be gone instead.
TEST(SodiumAeadCipher, KeyCacheIsFirstInFirstOut) {
    SodiumAeadCipher cipher(sodium());
    const QByteArray nonce = crypto::randomBytes(24);
    std::vector<QByteArray> keys;
    for (int i = 0; i < 9; ++i) keys.push_back(crypto::randomBytes(32));
    cipher.seal(keys[0], nonce, "x");
    cipher.seal(keys[1], nonce, "x");
    cipher.seal(keys[0], nonce, "x"); // a lookup does not refresh the first key
    for (int i = 2; i < 9; ++i) cipher.seal(keys[i], nonce, "x");

    const auto cached = cipher.cachedKeys();
    ASSERT_EQ(cached.size(), 8u);
    EXPECT_EQ(cached.front(), SodiumAeadCipher::handleOf(keys[1]));
    EXPECT_EQ(cached.back(), SodiumAeadCipher::handleOf(keys[8]));
    EXPECT_EQ(std::count(cached.begin(), cached.end(), SodiumAeadCipher::handleOf(keys[0])), 0);
    // Handles tell nothing of their keys.
    for (int i = 1; i < 9; ++i) {
        EXPECT_FALSE(keys[i].contains(cached[size_t(i - 1)].left(8)));
        EXPECT_NE(cached[size_t(i - 1)], keys[i].toBase64());
    }

    // An evicted key is simply created again.
    const QByteArray sealed = cipher.seal(keys[0], nonce, "again");
    EXPECT_EQ(cipher.open(keys[0], nonce, sealed), "again");
}

// A connection's prepared keys seal the same bytes as the raw keys, open what the other cipher
// sealed, refuse a changed byte, and leave the shared cache alone.
TEST(SodiumAeadCipher, PreparedKeysMatchTheRawKeys) {
    SodiumAeadCipher cipher(sodium());
    BuiltinAeadCipher builtin;
    const QByteArray key = crypto::randomBytes(32), nonce = crypto::randomBytes(24);
    const QByteArray plain = crypto::randomBytes(1000);
    auto prepared = cipher.prepare(key);
    ASSERT_TRUE(prepared);
    EXPECT_FALSE(builtin.prepare(key)) << "the built-in cipher derives a subkey per nonce anyway";

    // Sealing works in place: the length passed counts the 1000 bytes of plaintext only, and the
    // buffer must have 16 more for the tag, which is written after them.
    QByteArray sealed = plain + QByteArray(16, '\0');
    cipher.sealPrepared(*prepared, reinterpret_cast<const unsigned char *>(nonce.constData()),
                        reinterpret_cast<unsigned char *>(sealed.data()), size_t(plain.size()));
    EXPECT_EQ(sealed, builtin.seal(key, nonce, plain));

    // Opening is in place too, but takes the full 1016 bytes with the tag. The array keeps that
    // size afterwards, so only its first 1000 bytes are compared.
    QByteArray opened = builtin.seal(key, nonce, plain);
    cipher.openPrepared(*prepared, reinterpret_cast<const unsigned char *>(nonce.constData()),
                        reinterpret_cast<unsigned char *>(opened.data()), size_t(opened.size()));
    EXPECT_EQ(opened.left(plain.size()), plain);

    QByteArray tampered = builtin.seal(key, nonce, plain);
    tampered[10] = char(tampered[10] ^ 1);
    EXPECT_THROW(cipher.openPrepared(*prepared, reinterpret_cast<const unsigned char *>(nonce.constData()),
                                     reinterpret_cast<unsigned char *>(tampered.data()), size_t(tampered.size())),
                 AeadAuthException);
    EXPECT_TRUE(cipher.cachedKeys().empty());
}

// More connections at once than the cache has room for: each keeps its own keys, so frames on
// all of them pass in turn and no key is built again per frame.
TEST(SodiumAeadCipher, ManyChannelsAtOnceKeepTheirKeys) {
    auto cipher = std::make_shared<SodiumAeadCipher>(sodium());
    // The cipher slot belongs to the whole process, so the old one is kept and put back at the
    // end, after the channels are cleared.
    const std::shared_ptr<AeadCipher> before = EncryptedChannel::cipher;
    EncryptedChannel::cipher = cipher;
    static auto a = test::makeIdentity("A");
    static auto b = test::makeIdentity("B");
    struct Pair {
        test::SocketPair sockets;
        std::unique_ptr<EncryptedChannel> left, right;
    };
    std::vector<Pair> pairs(12);
    for (auto &p : pairs) {
        p.sockets = test::connectedPair();
        // The accepting side is started first and awaited last: the handshake needs both ends to
        // move, and test::run() on the initiating side lets them take turns.
        auto accepting = EncryptedChannel::accept(p.sockets.accepted.release(), b.identity);
        p.left = test::run(EncryptedChannel::initiate(p.sockets.client.release(), a.identity));
        p.right = test::run(std::move(accepting));
    }
    // Each round visits all 12 pairs before the first has its turn again, more than the eight keys
    // the cache holds. The payload is i * 100 + round, so pair 3 in round 2 sends 302, and a frame
    // that turned up on another channel would not match.
    for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < pairs.size(); ++i) {
            const QByteArray there = QByteArray::number(qulonglong(i * 100 + size_t(round)));
            test::run(pairs[i].left->send(FrameType::chunk, there));
            const Frame got = test::run(pairs[i].right->recv());
            EXPECT_EQ(got.payload, there);
            test::run(pairs[i].right->send(FrameType::done, there + "back"));
            EXPECT_EQ(test::run(pairs[i].left->recv()).payload, there + "back");
        }
    }
    EXPECT_TRUE(cipher->cachedKeys().empty());
    pairs.clear();
    EncryptedChannel::cipher = before;
}
