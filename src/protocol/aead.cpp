/*
 * Encrypts and authenticates byte buffers with XChaCha20-Poly1305, joining a local HChaCha20 to
 * OpenSSL's ChaCha20-Poly1305. seal and open copy the caller's bytes into a new buffer and pass it
 * to the virtual in-place methods. The built-in cipher derives a subkey and a 12-byte nonce there,
 * then runs OpenSSL over the buffer. Two things outlive a call: the process-wide algorithm object
 * and one context per thread, initialised again at the start of each operation. A wrong key or
 * nonce size throws invalid_argument, a tag that does not verify throws AeadAuthException.
 */
#include "protocol/aead.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <stdexcept>

namespace zuvo {

// Covers the key only. The in-place methods take the nonce as a bare pointer, so their callers
// must guarantee 24 readable bytes.
void AeadCipher::checkSizes(const QByteArray &key) {
    if (key.size() != kKeySize) throw std::invalid_argument("AEAD key must be 32 bytes");
}

QByteArray AeadCipher::seal(const QByteArray &key, const QByteArray &nonce, const QByteArray &plaintext) {
    if (nonce.size() != kNonceSize) throw std::invalid_argument("AEAD nonce must be 24 bytes");
    // Can stay uninitialised because the copy fills the front and sealInPlace the last 16 bytes:
    // 100 bytes of plaintext give 116, an empty plaintext gives the 16-byte tag alone.
    QByteArray out(plaintext.size() + kTagSize, Qt::Uninitialized);
    if (!plaintext.isEmpty()) std::memcpy(out.data(), plaintext.constData(), size_t(plaintext.size()));
    sealInPlace(key, reinterpret_cast<const unsigned char *>(nonce.constData()),
                reinterpret_cast<unsigned char *>(out.data()), size_t(plaintext.size()));
    return out;
}

QByteArray AeadCipher::open(const QByteArray &key, const QByteArray &nonce, const QByteArray &sealed) {
    if (nonce.size() != kNonceSize) throw std::invalid_argument("AEAD nonce must be 24 bytes");
    // Too short to hold a tag, so it is reported like a failed tag. The check also keeps the
    // length passed to truncate from going negative.
    if (sealed.size() < kTagSize) throw AeadAuthException();
    QByteArray out(sealed.constData(), sealed.size()); // fresh copy, decrypted in place
    openInPlace(key, reinterpret_cast<const unsigned char *>(nonce.constData()),
                reinterpret_cast<unsigned char *>(out.data()), size_t(out.size()));
    out.truncate(sealed.size() - kTagSize);
    return out;
}

// The default for ciphers without key preparation. A caller that gets null must keep to
// sealInPlace and openInPlace, since the two prepared methods below throw.
std::unique_ptr<AeadCipher::PreparedKey> AeadCipher::prepare(const QByteArray &) { return nullptr; }

void AeadCipher::sealPrepared(PreparedKey &, const unsigned char *, unsigned char *, std::size_t) {
    throw std::logic_error("this cipher prepares no keys");
}

void AeadCipher::openPrepared(PreparedKey &, const unsigned char *, unsigned char *, std::size_t) {
    throw std::logic_error("this cipher prepares no keys");
}

// --- HChaCha20 (draft-irtf-cfrg-xchacha, section 2.2) ---

namespace {
// c must be 1 to 31: with 0 the right shift would be by 32 bits, which is undefined. The callers
// use 16, 12, 8 and 7.
inline std::uint32_t rotl(std::uint32_t v, int c) { return (v << c) | (v >> (32 - c)); }
// Little-endian whatever the host's byte order: bytes 01 02 03 04 give 0x04030201. Each byte is
// widened to unsigned first, as shifting a promoted int left by 24 could reach the sign bit.
inline std::uint32_t load32(const unsigned char *p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
inline void store32(unsigned char *p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}
// The ChaCha quarter round. It expands to several statements and evaluates its arguments
// repeatedly, so use it only as a full statement inside braces, with plain lvalues.
#define ZUVO_QR(a, b, c, d)                                                                                            \
    a += b;                                                                                                            \
    d = rotl(d ^ a, 16);                                                                                               \
    c += d;                                                                                                            \
    b = rotl(b ^ c, 12);                                                                                               \
    a += b;                                                                                                            \
    d = rotl(d ^ a, 8);                                                                                                \
    c += d;                                                                                                            \
    b = rotl(b ^ c, 7);
} // namespace

void hchacha20(const unsigned char key[32], const unsigned char nonce16[16], unsigned char out[32]) {
    // State layout: constants in words 0..3, key in 4..11, nonce in 12..15. The words not listed
    // here start at zero and are filled by the two loops below.
    std::uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    for (int i = 0; i < 8; ++i) x[4 + i] = load32(key + 4 * i);
    for (int i = 0; i < 4; ++i) x[12 + i] = load32(nonce16 + 4 * i);
    // Ten passes of two rounds make the 20 rounds of ChaCha20: the first four calls mix the
    // columns of the 4x4 state, the last four its diagonals.
    for (int round = 0; round < 10; ++round) {
        ZUVO_QR(x[0], x[4], x[8], x[12]);
        ZUVO_QR(x[1], x[5], x[9], x[13]);
        ZUVO_QR(x[2], x[6], x[10], x[14]);
        ZUVO_QR(x[3], x[7], x[11], x[15]);
        ZUVO_QR(x[0], x[5], x[10], x[15]);
        ZUVO_QR(x[1], x[6], x[11], x[12]);
        ZUVO_QR(x[2], x[7], x[8], x[13]);
        ZUVO_QR(x[3], x[4], x[9], x[14]);
    }
    // Words 0..3 and 12..15, without the feed-forward of the block function.
    for (int i = 0; i < 4; ++i) store32(out + 4 * i, x[i]);
    for (int i = 0; i < 4; ++i) store32(out + 16 + 4 * i, x[12 + i]);
    // The state still holds the subkey words. A plain memset before return could be optimised
    // away; OPENSSL_cleanse is not.
    OPENSSL_cleanse(x, sizeof x);
}
#undef ZUVO_QR

// --- BuiltinAeadCipher ---

namespace {
// _algo: the process-wide algorithm object, fetched once.
const EVP_CIPHER *algo() {
    // Initialisation of a function-local static is thread-safe and runs once, so a failed fetch is
    // remembered and every later call throws.
    static EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (!cipher) throw std::runtime_error("ChaCha20-Poly1305 is not available in OpenSSL");
    return cipher;
}

struct CtxDeleter {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};

// The calling thread owns the context, so callers must not free it or hand it to another thread.
// Reuse saves an allocation per message, but two operations on one thread must not be interleaved.
EVP_CIPHER_CTX *context() {
    thread_local std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) throw std::runtime_error("EVP_CIPHER_CTX_new failed");
    return ctx.get();
}

// Subkey from HChaCha20, 12-byte nonce = 4 zero bytes + last 8 bytes of the 24-byte nonce.
struct Derived {
    unsigned char subkey[32];
    unsigned char nonce12[12];
    // Reads 32 key bytes and 24 nonce bytes unchecked, so checkSizes must come first. Nonce bytes
    // 0..15 go into the subkey and bytes 16..23 into nonce12[4..11].
    Derived(const QByteArray &key, const unsigned char *nonce) {
        hchacha20(reinterpret_cast<const unsigned char *>(key.constData()), nonce, subkey);
        std::memset(nonce12, 0, 4);
        std::memcpy(nonce12 + 4, nonce + 16, 8);
    }
    // Being a destructor, this also wipes the subkey when an OpenSSL step throws.
    ~Derived() { OPENSSL_cleanse(subkey, sizeof subkey); }
};

constexpr std::size_t kStep = std::size_t(1) << 30; // EVP takes int lengths
} // namespace

namespace {
void sealWithAad(const QByteArray &key, const unsigned char *nonce, const QByteArray &aad, unsigned char *buf,
                 std::size_t plainLen) {
    Derived d(key, nonce);
    EVP_CIPHER_CTX *ctx = context();
    int len = 0;
    if (EVP_EncryptInit_ex2(ctx, algo(), d.subkey, d.nonce12, nullptr) != 1)
        throw std::runtime_error("ChaCha20-Poly1305 init failed");
    // Associated data is fed with a null output pointer and has to precede the plaintext, as it
    // enters the tag first.
    if (!aad.isEmpty() &&
        EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char *>(aad.constData()),
                          int(aad.size())) != 1)
        throw std::runtime_error("ChaCha20-Poly1305 associated data failed");
    // A buffer of 2.5 GiB goes through as 1 GiB, 1 GiB and 0.5 GiB, each length fitting an int.
    // ChaCha20 is a stream cipher, so output is as long as input and in-place offsets stay
    // aligned.
    for (std::size_t off = 0; off < plainLen; off += kStep) {
        const int n = int(std::min(kStep, plainLen - off));
        if (EVP_EncryptUpdate(ctx, buf + off, &len, buf + off, n) != 1)
            throw std::runtime_error("ChaCha20-Poly1305 encrypt failed");
    }
    // The tag exists only after the final call, hence the order. It is written right behind the
    // ciphertext, where buf must have 16 bytes of room.
    if (EVP_EncryptFinal_ex(ctx, buf + plainLen, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, AeadCipher::kTagSize, buf + plainLen) != 1)
        throw std::runtime_error("ChaCha20-Poly1305 tag failed");
}
} // namespace

void BuiltinAeadCipher::sealInPlace(const QByteArray &key, const unsigned char *nonce, unsigned char *buf,
                                    std::size_t plainLen) {
    checkSizes(key);
    sealWithAad(key, nonce, {}, buf, plainLen);
}

QByteArray BuiltinAeadCipher::sealWithAssociatedData(const QByteArray &key, const QByteArray &nonce,
                                                     const QByteArray &aad, const QByteArray &plaintext) {
    checkSizes(key);
    if (nonce.size() != kNonceSize) throw std::invalid_argument("AEAD nonce must be 24 bytes");
    QByteArray out(plaintext.size() + kTagSize, Qt::Uninitialized);
    if (!plaintext.isEmpty()) std::memcpy(out.data(), plaintext.constData(), size_t(plaintext.size()));
    sealWithAad(key, reinterpret_cast<const unsigned char *>(nonce.constData()), aad,
                reinterpret_cast<unsigned char *>(out.data()), size_t(plaintext.size()));
    return out;
}

void BuiltinAeadCipher::openInPlace(const QByteArray &key, const unsigned char *nonce, unsigned char *buf,
                                    std::size_t sealedLen) {
    // Must precede the subtraction below: lengths are unsigned, so 15 - 16 would wrap to a huge
    // ctLen.
    if (sealedLen < std::size_t(kTagSize)) throw AeadAuthException();
    checkSizes(key);
    const std::size_t ctLen = sealedLen - kTagSize;
    Derived d(key, nonce);
    EVP_CIPHER_CTX *ctx = context();
    int len = 0;
    unsigned char tag[kTagSize];
    std::memcpy(tag, buf + ctLen, kTagSize);
    if (EVP_DecryptInit_ex2(ctx, algo(), d.subkey, d.nonce12, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1)
        throw std::runtime_error("ChaCha20-Poly1305 init failed");
    for (std::size_t off = 0; off < ctLen; off += kStep) {
        const int n = int(std::min(kStep, ctLen - off));
        if (EVP_DecryptUpdate(ctx, buf + off, &len, buf + off, n) != 1)
            throw std::runtime_error("ChaCha20-Poly1305 decrypt failed");
    }
    // The tag is compared only here, after the loop has already overwritten buf with plaintext.
    // Nothing in buf may be used until this call succeeds.
    if (EVP_DecryptFinal_ex(ctx, buf + ctLen, &len) != 1) {
        // No unverified plaintext is left behind.
        OPENSSL_cleanse(buf, ctLen);
        throw AeadAuthException();
    }
}

} // namespace zuvo
