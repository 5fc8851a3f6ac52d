/*
 * Encrypts and decrypts buffers in place with XChaCha20-Poly1305, through libsodium functions
 * looked up at run time. SodiumLibrary::load fills a table of function pointers that the cipher
 * then calls. Keys are copied into protected memory, either in a small cache searched by hash for
 * sealInPlace and openInPlace, or in a Prepared object that the caller owns; both paths end in
 * _seal and _open. The cache is changed without a lock, so calls that go through it must not
 * overlap on one cipher.
 */
#include "app/services/sodium_aead_cipher.h"

#include "protocol/crypto.h"

#include <sodium.h>

#include <openssl/evp.h>

#include <dlfcn.h>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace zuvo {

// --- SodiumLibrary ---

namespace {
// F is deduced from the member that receives the address. dlsym knows no types, so each declared
// signature must match the library's by hand.
template <typename F>
void bind(void *handle, const char *symbol, F &out) {
    void *p = ::dlsym(handle, symbol);
    if (!p) throw std::runtime_error(std::string("missing symbol ") + symbol);
    out = reinterpret_cast<F>(p);
}
} // namespace

std::shared_ptr<SodiumLibrary> SodiumLibrary::load(const std::string &soname) {
    // RTLD_NOW resolves the library's own references here, so a broken library fails in load and
    // not at the first frame. RTLD_LOCAL keeps its names out of later symbol lookups.
    void *handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // Reading dlerror clears the message, so it is called once and kept.
        const char *err = ::dlerror();
        throw std::runtime_error(err ? err : ("cannot load " + soname));
    }
    std::shared_ptr<SodiumLibrary> lib(new SodiumLibrary());
    // Set before the first bind: when a symbol is missing, the exception destroys lib, whose
    // destructor then closes the handle.
    lib->_handle = handle;
    bind(handle, "sodium_init", lib->init);
    bind(handle, "sodium_malloc", lib->malloc);
    bind(handle, "sodium_free", lib->free);
    bind(handle, "sodium_mprotect_noaccess", lib->mprotectNoAccess);
    bind(handle, "sodium_mprotect_readonly", lib->mprotectReadOnly);
    bind(handle, "crypto_aead_xchacha20poly1305_ietf_encrypt", lib->encrypt);
    bind(handle, "crypto_aead_xchacha20poly1305_ietf_decrypt", lib->decrypt);
    bind(handle, "crypto_secretbox_easy", lib->secretboxSeal);
    bind(handle, "crypto_secretbox_open_easy", lib->secretboxOpen);
    bind(handle, "randombytes_buf", lib->randomBytes);
    const char *(*versionString)() = nullptr;
    bind(handle, "sodium_version_string", versionString);
    lib->version = versionString();
    // sodium_init returns 1 when the library was already initialised, so only a negative result is
    // a failure.
    if (lib->init() < 0) throw std::runtime_error("sodium_init failed");
    return lib;
}

SodiumLibrary::~SodiumLibrary() {
    // The function pointers are useless after this, so whoever calls them must hold the shared_ptr
    // for as long.
    if (_handle) ::dlclose(_handle);
}

// --- SodiumAeadCipher ---

struct SodiumAeadCipher::SecureKey {
    // A plain reference: the owner of the key must keep the library alive until the destructor has
    // called free.
    SodiumLibrary &sodium;
    unsigned char *bytes;

    // Locked in memory (never swapped), between guard pages, read-only for as long as it is
    // cached: protecting it again around every frame cost two system calls per frame.
    SecureKey(SodiumLibrary &lib, const QByteArray &key) : sodium(lib) {
        bytes = static_cast<unsigned char *>(sodium.malloc(crypto_aead_xchacha20poly1305_ietf_KEYBYTES));
        if (!bytes) throw std::bad_alloc();
        // Reads the full key length whatever the size of key, which is why _key and prepare call
        // checkSizes first.
        std::memcpy(bytes, key.constData(), crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
        // Only after the copy: a write to a read-only page would end the process.
        sodium.mprotectReadOnly(bytes);
    }
    ~SecureKey() { sodium.free(bytes); } // sodium_free wipes and unlocks

    template <typename F>
    auto use(F &&f) {
        return f(static_cast<const unsigned char *>(bytes));
    }
};

SodiumAeadCipher::SodiumAeadCipher(std::shared_ptr<SodiumLibrary> sodium) : _sodium(std::move(sodium)) {}

// Freeing the keys calls into the library, so it is done while _sodium is still held.
SodiumAeadCipher::~SodiumAeadCipher() { _keyCache.clear(); }

QByteArray SodiumAeadCipher::handleOf(const QByteArray &keyBytes) {
    // A keyed one-way hash under a secret of this process: equal keys meet, and nothing of the
    // key can be read back from the cache. The key is hashed where it lies: no copy of it is
    // left behind on the heap.
    static const QByteArray secret = crypto::randomBytes(32);
    static EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    struct CtxFree {
        void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
    };
    thread_local std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!md || !ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), secret.constData(), size_t(secret.size())) != 1 ||
        EVP_DigestUpdate(ctx.get(), keyBytes.constData(), size_t(keyBytes.size())) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1)
        throw std::runtime_error("SHA-256 failed");
    return QByteArray(reinterpret_cast<const char *>(digest), 16);
}

// The reference holds until a later call evicts the entry, so it is used at once and not stored.
// With eight keys cached, a ninth pushes out the one added first, even if that was used a moment
// ago.
SodiumAeadCipher::SecureKey &SodiumAeadCipher::_key(const QByteArray &keyBytes) {
    checkSizes(keyBytes);
    const QByteArray cacheKey = handleOf(keyBytes);
    for (auto &[k, v] : _keyCache) {
        if (k == cacheKey) return *v;
    }
    // First in, first out: lookups do not reorder.
    if (_keyCache.size() >= kCacheSize) _keyCache.erase(_keyCache.begin());
    _keyCache.emplace_back(cacheKey, std::make_unique<SecureKey>(*_sodium, keyBytes));
    return *_keyCache.back().second;
}

std::vector<QByteArray> SodiumAeadCipher::cachedKeys() const {
    std::vector<QByteArray> keys;
    for (const auto &entry : _keyCache) keys.push_back(entry.first);
    return keys;
}

// buf needs room for the tag behind the ciphertext: 100 bytes of plain text become 116. Output and
// input are the same pointer, which libsodium permits, and no additional data is authenticated.
void SodiumAeadCipher::_seal(SecureKey &key, const unsigned char *nonce, unsigned char *buf, std::size_t plainLen) {
    unsigned long long clen = 0;
    const int rc = key.use([&](const unsigned char *k) {
        return _sodium->encrypt(buf, &clen, buf, plainLen, nullptr, 0, nullptr, nonce, k);
    });
    if (rc != 0) throw std::runtime_error("crypto_aead_xchacha20poly1305_ietf_encrypt failed");
}

// Leaves the plain text in the first sealedLen - kTagSize bytes of buf. Input too short for a tag
// raises the same exception as a tag that does not match.
void SodiumAeadCipher::_open(SecureKey &key, const unsigned char *nonce, unsigned char *buf, std::size_t sealedLen) {
    if (sealedLen < std::size_t(kTagSize)) throw AeadAuthException();
    unsigned long long mlen = 0;
    const int rc = key.use([&](const unsigned char *k) {
        return _sodium->decrypt(buf, &mlen, nullptr, buf, sealedLen, nullptr, 0, nonce, k);
    });
    if (rc != 0) throw AeadAuthException();
}

void SodiumAeadCipher::sealInPlace(const QByteArray &key, const unsigned char *nonce, unsigned char *buf,
                                   std::size_t plainLen) {
    _seal(_key(key), nonce, buf, plainLen);
}

void SodiumAeadCipher::openInPlace(const QByteArray &key, const unsigned char *nonce, unsigned char *buf,
                                   std::size_t sealedLen) {
    // Tested before the key lookup, so a frame too short for a tag neither hashes the key nor
    // evicts a cached one.
    if (sealedLen < std::size_t(kTagSize)) throw AeadAuthException();
    _open(_key(key), nonce, buf, sealedLen);
}

struct SodiumAeadCipher::Prepared final : PreparedKey {
    std::shared_ptr<SodiumLibrary> sodium; // outlives the key it frees
    // Must stay declared after sodium: members are built in this order and destroyed in reverse.
    SecureKey key;
    Prepared(std::shared_ptr<SodiumLibrary> lib, const QByteArray &bytes)
        : sodium(std::move(lib)), key(*sodium, bytes) {}
};

// The result holds its own share of the library, so it may outlive this cipher.
std::unique_ptr<AeadCipher::PreparedKey> SodiumAeadCipher::prepare(const QByteArray &key) {
    checkSizes(key);
    return std::make_unique<Prepared>(_sodium, key);
}

void SodiumAeadCipher::sealPrepared(PreparedKey &key, const unsigned char *nonce, unsigned char *buf,
                                    std::size_t plainLen) {
    // The cast makes no check: key must come from prepare of this class.
    _seal(static_cast<Prepared &>(key).key, nonce, buf, plainLen);
}

void SodiumAeadCipher::openPrepared(PreparedKey &key, const unsigned char *nonce, unsigned char *buf,
                                    std::size_t sealedLen) {
    _open(static_cast<Prepared &>(key).key, nonce, buf, sealedLen);
}

std::string SodiumAeadCipher::name() const { return "libsodium " + _sodium->version + " XChaCha20-Poly1305"; }

} // namespace zuvo
