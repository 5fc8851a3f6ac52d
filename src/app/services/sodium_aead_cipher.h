#pragma once

#include "protocol/aead.h"

#include <QByteArray>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zuvo {

// libsodium, loaded at run time with dlopen (never linked).
class SodiumLibrary {
public:
    // Loads and initialises the library; throws std::runtime_error with the reason on failure.
    static std::shared_ptr<SodiumLibrary> load(const std::string &soname = "libsodium.so.23");
    ~SodiumLibrary();

    int (*init)() = nullptr;
    void *(*malloc)(size_t) = nullptr;
    void (*free)(void *) = nullptr;
    int (*mprotectNoAccess)(void *) = nullptr;
    int (*mprotectReadOnly)(void *) = nullptr;
    int (*encrypt)(unsigned char *c, unsigned long long *clen, const unsigned char *m, unsigned long long mlen,
                   const unsigned char *ad, unsigned long long adlen, const unsigned char *nsec,
                   const unsigned char *npub, const unsigned char *k) = nullptr;
    int (*decrypt)(unsigned char *m, unsigned long long *mlen, unsigned char *nsec, const unsigned char *c,
                   unsigned long long clen, const unsigned char *ad, unsigned long long adlen,
                   const unsigned char *npub, const unsigned char *k) = nullptr;
    // XSalsa20-Poly1305 (crypto_secretbox_easy, _open_easy) and the library's CSPRNG.
    int (*secretboxSeal)(unsigned char *c, const unsigned char *m, unsigned long long mlen, const unsigned char *n,
                         const unsigned char *k) = nullptr;
    int (*secretboxOpen)(unsigned char *m, const unsigned char *c, unsigned long long clen, const unsigned char *n,
                         const unsigned char *k) = nullptr;
    void (*randomBytes)(void *buf, size_t size) = nullptr;
    std::string version;

private:
    SodiumLibrary() = default;
    void *_handle = nullptr;
};

// XChaCha20-Poly1305-IETF through libsodium; cached keys live in sodium_malloc memory: locked
// (never swapped), between guard pages, read-only, wiped when evicted.
class SodiumAeadCipher final : public AeadCipher {
public:
    static constexpr std::size_t kCacheSize = 8;

    explicit SodiumAeadCipher(std::shared_ptr<SodiumLibrary> sodium);
    ~SodiumAeadCipher() override;

    void sealInPlace(const QByteArray &key, const unsigned char *nonce, unsigned char *buf,
                     std::size_t plainLen) override;
    void openInPlace(const QByteArray &key, const unsigned char *nonce, unsigned char *buf,
                     std::size_t sealedLen) override;
    std::string name() const override;

    // A secure key owned by one connection: no cache lookup per frame, and any number of
    // connections at once never evict each other's keys.
    std::unique_ptr<PreparedKey> prepare(const QByteArray &key) override;
    void sealPrepared(PreparedKey &key, const unsigned char *nonce, unsigned char *buf, std::size_t plainLen) override;
    void openPrepared(PreparedKey &key, const unsigned char *nonce, unsigned char *buf, std::size_t sealedLen) override;

    // The cache's handles of its keys, oldest first.
    std::vector<QByteArray> cachedKeys() const;
    // The opaque handle a key is cached under (16 bytes of a keyed hash, never the key).
    static QByteArray handleOf(const QByteArray &keyBytes);

private:
    struct SecureKey;
    struct Prepared;
    SecureKey &_key(const QByteArray &keyBytes);
    void _seal(SecureKey &key, const unsigned char *nonce, unsigned char *buf, std::size_t plainLen);
    void _open(SecureKey &key, const unsigned char *nonce, unsigned char *buf, std::size_t sealedLen);

    std::shared_ptr<SodiumLibrary> _sodium;
    std::vector<std::pair<QByteArray, std::unique_ptr<SecureKey>>> _keyCache; // insertion order
};

} // namespace zuvo
