// The built-in XChaCha20-Poly1305 and the key agreement and derivation under the channel,
// against published vectors.
#include "protocol/aead.h"
#include "protocol/crypto.h"
#include "test_support.h"

#include <gtest/gtest.h>

using namespace zuvo;
using test::fromHex;

namespace {

// The nonce is 24 bytes long, as XChaCha20 needs, against the 12 bytes of plain ChaCha20-Poly1305.
// A shorter one would not fit the sealing vector below.
const QByteArray kVectorKey = fromHex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
const QByteArray kVectorNonce = fromHex("404142434445464748494a4b4c4d4e4f5051525354555657");

} // namespace

// draft-irtf-cfrg-xchacha, 2.2.1
TEST(HChaCha20, DraftVector) {
    const QByteArray key = fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    // HChaCha20 takes 16 nonce bytes, not 24: in XChaCha20 it turns the key and the first 16 bytes
    // of the long nonce into the subkey for the rest of the work.
    const QByteArray nonce = fromHex("000000090000004a0000000031415927");
    unsigned char out[32];
    hchacha20(reinterpret_cast<const unsigned char *>(key.constData()),
              reinterpret_cast<const unsigned char *>(nonce.constData()), out);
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
    // The adjoining literals form one hex string: 114 bytes of ciphertext, as long as the
    // plaintext, and on the last line the 16-byte tag. Comparing both together also pins that the
    // tag comes last.
    EXPECT_EQ(sealed.toHex(),
              "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64"
              "c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c"
              "97637da9768812f615c68b13b52e"
              "c0875924c1c7987947deafd8780acf49");
}

TEST(AeadCiphers, EmptyPlaintextIsJustTheTag) {
    BuiltinAeadCipher builtin;
    // Random inputs will do here, since the checks concern the length, 0 + 16 bytes, and the way
    // back through open, not particular bytes.
    const QByteArray key = crypto::randomBytes(32), nonce = crypto::randomBytes(24);
    const QByteArray sealed = builtin.seal(key, nonce, {});
    EXPECT_EQ(sealed.size(), 16);
    EXPECT_TRUE(builtin.open(key, nonce, sealed).isEmpty());
}

// RFC 7748, 6.1
TEST(Crypto, X25519Vector) {
    const QByteArray alice = fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const QByteArray bob = fromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    EXPECT_EQ(crypto::x25519PublicKey(alice).toHex(),
              "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(crypto::x25519PublicKey(bob).toHex(), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    // This holds hex text, not the 32 raw bytes, so both results go through toHex() before they
    // are compared. Either side must reach the same secret from its own private key and the
    // other's public key.
    const QByteArray shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    EXPECT_EQ(crypto::x25519(alice, crypto::x25519PublicKey(bob)).toHex(), shared);
    EXPECT_EQ(crypto::x25519(bob, crypto::x25519PublicKey(alice)).toHex(), shared);
    // A low-order peer key gives an all-zero secret, which is refused.
    EXPECT_THROW(crypto::x25519(alice, QByteArray(32, '\0')), std::runtime_error);
}

// RFC 5869, test case 1
TEST(Crypto, HkdfSha256Vector) {
    // The 42 bytes asked for exceed one SHA-256 output of 32, so the expansion has to run a second
    // round and cut it to 10 bytes.
    const QByteArray okm = crypto::hkdfSha256(QByteArray(22, '\x0b'), fromHex("000102030405060708090a0b0c"),
                                              fromHex("f0f1f2f3f4f5f6f7f8f9"), 42);
    EXPECT_EQ(okm.toHex(), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}
