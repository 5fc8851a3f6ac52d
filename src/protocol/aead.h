#pragma once

#include "protocol/errors.h"

#include <QByteArray>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace zuvo {

class AeadAuthException : public ZuvoError {
public:
    AeadAuthException() : ZuvoError("AeadAuthException: AEAD authentication failed") {}
};

// XChaCha20-Poly1305 (IETF form), no associated data. Key 32 bytes, nonce 24, tag 16;
// the sealed form is ciphertext then tag. Implementations produce identical bytes.
class AeadCipher {
public:
    static constexpr int kKeySize = 32;
    static constexpr int kNonceSize = 24;
    static constexpr int kTagSize = 16;

    virtual ~AeadCipher() = default;

    QByteArray seal(const QByteArray &key, const QByteArray &nonce, const QByteArray &plaintext);
    QByteArray open(const QByteArray &key, const QByteArray &nonce, const QByteArray &sealed);

    // In place: buf holds plainLen bytes of plaintext and room for the tag after them.
    virtual void sealInPlace(const QByteArray &key, const unsigned char *nonce, unsigned char *buf,
                             std::size_t plainLen) = 0;
    // In place: buf holds sealedLen bytes (ciphertext then tag); the plaintext is left in its
    // first sealedLen - 16 bytes. Throws AeadAuthException when the tag does not verify.
    virtual void openInPlace(const QByteArray &key, const unsigned char *nonce, unsigned char *buf,
                             std::size_t sealedLen) = 0;

    virtual std::string name() const = 0;

    // A key made ready once for the frames of one connection, released (and wiped) with it.
    class PreparedKey {
    public:
        virtual ~PreparedKey() = default;
    };
    // None when this cipher gains nothing from it; then the raw key is passed per frame.
    virtual std::unique_ptr<PreparedKey> prepare(const QByteArray &key);
    virtual void sealPrepared(PreparedKey &key, const unsigned char *nonce, unsigned char *buf, std::size_t plainLen);
    virtual void openPrepared(PreparedKey &key, const unsigned char *nonce, unsigned char *buf, std::size_t sealedLen);

protected:
    static void checkSizes(const QByteArray &key);
};

// HChaCha20 (ours, a page) in front of OpenSSL's ChaCha20-Poly1305.
class BuiltinAeadCipher final : public AeadCipher {
public:
    void sealInPlace(const QByteArray &key, const unsigned char *nonce, unsigned char *buf,
                     std::size_t plainLen) override;
    void openInPlace(const QByteArray &key, const unsigned char *nonce, unsigned char *buf,
                     std::size_t sealedLen) override;
    std::string name() const override { return "built-in XChaCha20-Poly1305 (OpenSSL)"; }

    // The channel never uses associated data; published test vectors do.
    static QByteArray sealWithAssociatedData(const QByteArray &key, const QByteArray &nonce, const QByteArray &aad,
                                             const QByteArray &plaintext);
};

// The HChaCha20 subkey of key and the first 16 bytes of a 24-byte nonce.
void hchacha20(const unsigned char key[32], const unsigned char nonce16[16], unsigned char out[32]);

} // namespace zuvo
