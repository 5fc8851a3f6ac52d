/*
 * Known-answer vectors pin HChaCha20, the built-in XChaCha20-Poly1305 cipher, X25519 and HKDF to
 * exact bytes, and random keys and messages then check that the built-in and sodium ciphers seal
 * alike and open each other's output. Failure to authenticate is expected as an exception, so an
 * empty result still counts as success. Later tests cover what the sodium cipher keeps between
 * calls: a bounded cache filled by raw-key calls, and prepared keys that stay out of it. The last
 * test drives prepared keys through channels over socket pairs, replacing the static cipher that
 * channels use and putting the old one back at the end.
 */
#include "app/services/sodium_aead_cipher.h"
#include "protocol/aead.h"
#include "protocol/channel.h"
#include "protocol/crypto.h"
#include "test_support.h"

#include <gtest/gtest.h>

using namespace zuvo;
using test::fromHex;

namespace {

std::shared_ptr<SodiumLibrary> sodium() {
    // Loaded on the first call and kept for the rest of the run, so each test's cipher shares one
    // library object.
    static auto lib = SodiumLibrary::load();
    return lib;
}

const QByteArray kVectorKey = fromHex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
const QByteArray kVectorNonce = fromHex("404142434445464748494a4b4c4d4e4f5051525354555657");

} // namespace

// draft-irtf-cfrg-xchacha, 2.2.1
TEST(HChaCha20, DraftVector) {
    const QByteArray key = fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const QByteArray nonce = fromHex("000000090000004a0000000031415927");
    unsigned char out[32];
    hchacha20(reinterpret_cast<const unsigned char *>(key.constData()),
              reinterpret_cast<const unsigned char *>(nonce.constData()), out);
    // The length is given because the output is raw bytes with no terminator and may contain
    // zeros.
    EXPECT_EQ(QByteArray(reinterpret_cast<char *>(out), 32).toHex(),
              "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

// draft-irtf-cfrg-xchacha, A.3.1
TEST(BuiltinAeadCipher, DraftXChaChaVector) {
    const QByteArray plaintext =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
        "sunscreen would be it.";
    const QByteArray aad = fromHex("50515253c0c1c2c3c4c5c6c7");
    const QByteArray sealed = BuiltinAeadCipher::sealWithAssociatedData(kVectorKey, kVectorNonce, aad, plaintext);
    // The first three lines are the ciphertext, 114 bytes like the plaintext; the last is the
    // 16-byte tag appended to it.
    EXPECT_EQ(sealed.toHex(),
              "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64"
              "c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c"
              "97637da9768812f615c68b13b52e"
              "c0875924c1c7987947deafd8780acf49");
}

TEST(AeadCiphers, BuiltinAndSodiumOpenEachOther) {
    BuiltinAeadCipher builtin;
    SodiumAeadCipher sodiumCipher(sodium());
    // ChaCha20 works in 64-byte blocks, so 63, 64 and 65 fall just below, on and just above a
    // block boundary; 0 leaves only the tag.
    for (int size : {0, 1, 63, 64, 65, 1000, 262'148}) {
        const QByteArray key = crypto::randomBytes(32);
        const QByteArray nonce = crypto::randomBytes(24);
        const QByteArray plaintext = crypto::randomBytes(size);
        const QByteArray a = builtin.seal(key, nonce, plaintext);
        const QByteArray b = sodiumCipher.seal(key, nonce, plaintext);
        EXPECT_EQ(a.size(), size + 16);
        // Sealing is deterministic for a given key, nonce and plaintext, so the two outputs can be
        // compared byte for byte.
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

    // Takes the array by value, so the change lands in a copy and the caller's sealed message
    // stays intact for the next case.
    auto flip = [](QByteArray b, int index, int bit) {
        b[index] = char(b[index] ^ (1 << bit));
        return b;
    };
    QByteArray otherNonce = nonce;
    // XChaCha20 derives its subkey from the first 16 nonce bytes, so changing byte 23 leaves the
    // subkey alone and alters only the inner nonce.
    otherNonce[23] = char(otherNonce[23] ^ 1);
    struct Case {
        const char *what;
        QByteArray key, nonce, sealed;
    };
    // Two of the cases, 15 bytes and empty, are shorter than the 16-byte tag. They must fail with
    // the same exception as a wrong tag, not with a size error or a read past the end.
    std::vector<Case> cases = {
        {"other key", otherKey, nonce, sealed},
        {"other nonce", key, otherNonce, sealed},
        {"truncated to 15 bytes", key, nonce, sealed.left(15)},
        {"empty", key, nonce, QByteArray()},
        {"tag cut short", key, nonce, sealed.left(sealed.size() - 1)},
    };
    // The message is 14 bytes and the tag 16, so 30 positions with the lowest and highest bit each
    // give 60 cases, covering ciphertext and tag alike.
    for (int i = 0; i < sealed.size(); ++i) {
        for (int bit : {0, 7}) cases.push_back({"flipped bit", key, nonce, flip(sealed, i, bit)});
    }
    // The list type is spelled out because the two pointers have different types, from which a
    // braced list cannot be deduced.
    for (AeadCipher *cipher : std::initializer_list<AeadCipher *>{&builtin, &sodiumCipher}) {
        for (const auto &c : cases) {
            EXPECT_THROW(cipher->open(c.key, c.nonce, c.sealed), AeadAuthException) << cipher->name() << ": " << c.what;
        }
    }
    // The loop above already requires this input to throw; this block checks only the message
    // text.
    try {
        builtin.open(key, nonce, sealed.left(15));
    } catch (const AeadAuthException &e) {
        EXPECT_STREQ(e.what(), "AeadAuthException: AEAD authentication failed");
    }
}

TEST(AeadCiphers, EmptyPlaintextIsJustTheTag) {
    BuiltinAeadCipher builtin;
    const QByteArray key = crypto::randomBytes(32), nonce = crypto::randomBytes(24);
    const QByteArray sealed = builtin.seal(key, nonce, {});
    EXPECT_EQ(sealed.size(), 16);
    EXPECT_TRUE(builtin.open(key, nonce, sealed).isEmpty());
}

TEST(SodiumAeadCipher, KeyCacheIsFirstInFirstOut) {
    SodiumAeadCipher cipher(sodium());
    const QByteArray nonce = crypto::randomBytes(24);
    std::vector<QByteArray> keys;
    // Nine keys are one more than the cache holds, so exactly one has to go.
    for (int i = 0; i < 9; ++i) keys.push_back(crypto::randomBytes(32));
    cipher.seal(keys[0], nonce, "x");
    cipher.seal(keys[1], nonce, "x");
    cipher.seal(keys[0], nonce, "x"); // a lookup does not refresh the first key
    // Keys 2 to 7 fill the eight places and key 8 pushes out key 0, the oldest insertion. Had the
    // second use of key 0 refreshed it, key 1 would have gone instead.
    for (int i = 2; i < 9; ++i) cipher.seal(keys[i], nonce, "x");

    const auto cached = cipher.cachedKeys();
    ASSERT_EQ(cached.size(), 8u);
    EXPECT_EQ(cached.front(), SodiumAeadCipher::handleOf(keys[1]));
    EXPECT_EQ(cached.back(), SodiumAeadCipher::handleOf(keys[8]));
    EXPECT_EQ(std::count(cached.begin(), cached.end(), SodiumAeadCipher::handleOf(keys[0])), 0);
    // Handles tell nothing of their keys.
    for (int i = 1; i < 9; ++i) {
        // Entry i - 1 belongs to key i, since key 0 is gone. Neither the handle's first eight
        // bytes may occur in the raw key nor the whole handle be its Base64 form.
        EXPECT_FALSE(keys[i].contains(cached[size_t(i - 1)].left(8)));
        EXPECT_NE(cached[size_t(i - 1)], keys[i].toBase64());
    }

    // An evicted key is simply created again.
    const QByteArray sealed = cipher.seal(keys[0], nonce, "again");
    EXPECT_EQ(cipher.open(keys[0], nonce, sealed), "again");
}

// RFC 7748, 6.1
TEST(Crypto, X25519Vector) {
    const QByteArray alice = fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const QByteArray bob = fromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    EXPECT_EQ(crypto::x25519PublicKey(alice).toHex(), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(crypto::x25519PublicKey(bob).toHex(), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    // This is hex text, not raw bytes, so the results are converted with toHex() before comparing.
    const QByteArray shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    EXPECT_EQ(crypto::x25519(alice, crypto::x25519PublicKey(bob)).toHex(), shared);
    EXPECT_EQ(crypto::x25519(bob, crypto::x25519PublicKey(alice)).toHex(), shared);
    // A low-order peer key gives an all-zero secret, which is refused.
    EXPECT_THROW(crypto::x25519(alice, QByteArray(32, '\0')), std::runtime_error);
}

// RFC 5869, test case 1
TEST(Crypto, HkdfSha256Vector) {
    // The 42 bytes asked for exceed one 32-byte SHA-256 output, so the expansion needs a second
    // block, cut to 10 bytes.
    const QByteArray okm = crypto::hkdfSha256(QByteArray(22, '\x0b'), fromHex("000102030405060708090a0b0c"),
                                              fromHex("f0f1f2f3f4f5f6f7f8f9"), 42);
    EXPECT_EQ(okm.toHex(), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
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

    // Sealing happens in place: the buffer needs 16 spare bytes after the plaintext for the tag,
    // while the length passed counts the plaintext alone.
    QByteArray sealed = plain + QByteArray(16, '\0');
    cipher.sealPrepared(*prepared, reinterpret_cast<const unsigned char *>(nonce.constData()),
                        reinterpret_cast<unsigned char *>(sealed.data()), size_t(plain.size()));
    EXPECT_EQ(sealed, builtin.seal(key, nonce, plain));

    QByteArray opened = builtin.seal(key, nonce, plain);
    // Here the length includes the tag, 1016 bytes. The buffer is not shortened, so only its first
    // 1000 bytes are compared with the plaintext.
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
    // The channel's cipher is static and outlives this test, so the previous one is kept for
    // restoring.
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
        // The accepting side is waited on last: a handshake needs both ends, and waiting here
        // would block before the initiator has been started.
        auto accepting = EncryptedChannel::accept(p.sockets.accepted.release(), b.identity);
        p.left = test::run(EncryptedChannel::initiate(p.sockets.client.release(), a.identity));
        p.right = test::run(std::move(accepting));
    }
    // Each round visits all 12 pairs before returning to the first. A first-in, first-out cache of
    // eight keys would have dropped a pair's key by its next turn.
    for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < pairs.size(); ++i) {
            // The payload is unique to pair and round, for example 1102 for pair 11 in round 2, so
            // a frame from the wrong channel or round would show.
            const QByteArray there = QByteArray::number(qulonglong(i * 100 + size_t(round)));
            test::run(pairs[i].left->send(FrameType::chunk, there));
            const Frame got = test::run(pairs[i].right->recv());
            EXPECT_EQ(got.payload, there);
            // The reply covers the opposite direction of the same channel.
            test::run(pairs[i].right->send(FrameType::done, there + "back"));
            EXPECT_EQ(test::run(pairs[i].left->recv()).payload, there + "back");
        }
    }
    // Still empty after the handshakes and all the traffic, which shows that no channel fell back
    // to raw-key calls.
    EXPECT_TRUE(cipher->cachedKeys().empty());
    // The channels are destroyed while the cipher they were created under is still installed.
    pairs.clear();
    EncryptedChannel::cipher = before;
}
