/*
 * Wraps OpenSSL for random bytes, SHA-256, X25519 and HKDF, taking and returning QByteArray
 * values. Handles live in unique_ptr types with OpenSSL's own free functions, so a throw part-way
 * still releases them. Output buffers start uninitialized, so none may be returned before the call
 * that fills it has succeeded.
 */
#include "protocol/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace zuvo::crypto {

namespace {
[[noreturn]] void fail(const char *what) { throw std::runtime_error(std::string("crypto: ") + what); }

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

const unsigned char *u(const QByteArray &b) { return reinterpret_cast<const unsigned char *>(b.constData()); }

// The length check comes first because u() passes on a bare pointer and OpenSSL is told that 32
// bytes lie behind it.
PKey privateKey(const QByteArray &scalar) {
    if (scalar.size() != 32) throw std::invalid_argument("X25519 private key must be 32 bytes");
    PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, u(scalar), 32), EVP_PKEY_free);
    if (!key) fail("X25519 private key");
    return key;
}
} // namespace

QByteArray randomBytes(int n) {
    QByteArray out(n, Qt::Uninitialized);
    // RAND_bytes returns 1 on success; n = 0 skips it and yields an empty array.
    if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char *>(out.data()), n) != 1) fail("RAND_bytes");
    return out;
}

QByteArray sha256(const QByteArray &data) {
    QByteArray out(32, Qt::Uninitialized);
    unsigned int len = 0;
    if (EVP_Digest(data.constData(), data.size(), reinterpret_cast<unsigned char *>(out.data()), &len, EVP_sha256(),
                   nullptr) != 1)
        fail("SHA-256");
    return out;
}

QByteArray clampScalar(QByteArray scalar) {
    if (scalar.size() != 32) throw std::invalid_argument("X25519 private key must be 32 bytes");
    // Clears the low three bits: 0xFF becomes 0xF8.
    scalar[0] = char(static_cast<unsigned char>(scalar[0]) & 248);
    // Clears the top bit, then sets the next one: 0xFF becomes 0x7F and 0x00 becomes 0x40.
    // Clamping twice changes nothing.
    scalar[31] = char((static_cast<unsigned char>(scalar[31]) & 127) | 64);
    return scalar;
}

QByteArray x25519PublicKey(const QByteArray &privateScalar) {
    auto key = privateKey(privateScalar);
    QByteArray out(32, Qt::Uninitialized);
    size_t len = 32;
    if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char *>(out.data()), &len) != 1 || len != 32)
        fail("X25519 public key");
    return out;
}

QByteArray x25519(const QByteArray &privateScalar, const QByteArray &peerPublic) {
    if (peerPublic.size() != 32) throw std::invalid_argument("X25519 public key must be 32 bytes");
    auto own = privateKey(privateScalar);
    PKey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u(peerPublic), 32), EVP_PKEY_free);
    if (!peer) fail("X25519 public key");
    PKeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr), EVP_PKEY_CTX_free);
    size_t len = 32;
    QByteArray out(32, Qt::Uninitialized);
    // The chain stops at the first failure, and its order matters: init, then the peer key, then
    // the derivation.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &len) != 1 || len != 32)
        fail("X25519 key agreement");
    return out;
}

QByteArray hkdfSha256(const QByteArray &ikm, const QByteArray &salt, const QByteArray &info, int length) {
    PKeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), EVP_PKEY_CTX_free);
    QByteArray out(length, Qt::Uninitialized);
    size_t len = size_t(length);
    // Digest, salt, key and info must be set after init and before derive. HKDF with SHA-256
    // yields at most 255 * 32 = 8160 bytes, so a larger length fails.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), u(salt), int(salt.size())) != 1 ||
        EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), u(ikm), int(ikm.size())) != 1 ||
        EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), u(info), int(info.size())) != 1 ||
        EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &len) != 1)
        fail("HKDF-SHA-256");
    return out;
}

void wipe(QByteArray &secret) {
    // Calling data() on a shared buffer would detach and cleanse a fresh copy, so a shared one is
    // only let go; its bytes stay with the other holders.
    if (!secret.isEmpty() && !secret.isDetached()) {
        secret = QByteArray();
        return;
    }
    if (!secret.isEmpty()) OPENSSL_cleanse(secret.data(), size_t(secret.size()));
    secret.clear();
}

} // namespace zuvo::crypto
