/*
 * Encrypts and authenticates the messages exchanged with the browser page, and turns away repeats.
 * One random key, made in the constructor, serves both directions, so the kind byte inside the
 * ciphertext is what tells a request from a response or a chunk. Outgoing bodies come either from
 * seal, which copies its parts, or from box, the caller's fill and then sealInPlace, in that
 * order. Incoming ones pass through open, which reports its nonce to the caller's SeenNonces.
 */
#include "app/services/web_seal.h"

#include "app/services/sodium_aead_cipher.h"

#include <sodium.h>

#include <cstring>
#include <new>
#include <stdexcept>

namespace zuvo {

static_assert(crypto_secretbox_KEYBYTES == web::kKeyBytes);
static_assert(crypto_secretbox_NONCEBYTES == web::kNonceBytes);
static_assert(crypto_secretbox_MACBYTES == web::kTagBytes);

// The full check comes first, so at capacity even a new nonce is refused. Below it, insert's
// second is false for a duplicate.
bool SeenNonces::admit(const unsigned char *nonce) {
    if (full()) return false;
    Nonce n;
    std::memcpy(n.data(), nonce, n.size());
    return _seen.insert(n).second;
}

std::size_t SeenNonces::Hash::operator()(const Nonce &n) const {
    // Only nonces of bodies that opened under the key are recorded: random bytes, chosen by no
    // stranger, so their first bytes hash them well enough.
    std::size_t h;
    // On a 64-bit build this takes 8 of the 24 bytes. The set still compares whole nonces, so a
    // shared prefix only costs time.
    std::memcpy(&h, n.data(), sizeof h);
    return h;
}

WebSeal::WebSeal(std::shared_ptr<SodiumLibrary> sodium) : _sodium(std::move(sodium)) {
    if (!_sodium) throw std::runtime_error("no libsodium");
    _key = static_cast<unsigned char *>(_sodium->malloc(web::kKeyBytes));
    if (!_key) throw std::bad_alloc();
    // Must precede the switch to read-only, after which a write to the key would fault.
    _sodium->randomBytes(_key, web::kKeyBytes);
    _sodium->mprotectReadOnly(_key);
}

WebSeal::~WebSeal() { _sodium->free(_key); } // sodium_free wipes and unlocks

QString WebSeal::keyText() const {
    QByteArray raw(reinterpret_cast<const char *>(_key), web::kKeyBytes);
    const QString text =
        QString::fromLatin1(raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    // No copy of the key is left behind on the heap.
    std::memset(raw.data(), 0, size_t(raw.size()));
    return text;
}

QByteArray WebSeal::seal(web::Kind kind, const QByteArray &header, const char *payload, qsizetype size) const {
    const qsizetype plainSize = 1 + header.size() + size;
    QByteArray plain(plainSize, Qt::Uninitialized);
    plain[0] = char(kind);
    std::memcpy(plain.data() + 1, header.constData(), size_t(header.size()));
    // An empty payload may come with a null pointer, which memcpy must not be given.
    if (size > 0) std::memcpy(plain.data() + 1 + header.size(), payload, size_t(size));
    QByteArray body(web::kSealOverhead + plainSize, Qt::Uninitialized);
    auto *out = reinterpret_cast<unsigned char *>(body.data());
    _sodium->randomBytes(out, web::kNonceBytes);
    if (_sodium->secretboxSeal(out + web::kNonceBytes, reinterpret_cast<const unsigned char *>(plain.constData()),
                               (unsigned long long)plainSize, out, _key) != 0)
        throw std::runtime_error("crypto_secretbox_easy failed");
    return body;
}

QByteArray WebSeal::box(web::Kind kind, const QByteArray &header, qsizetype size) {
    QByteArray body(payloadAt(header) + size, Qt::Uninitialized);
    // The kind sits at byte 40 (24 nonce + 16 tag); with an 8-byte download header the payload
    // starts at 49.
    body[web::kSealOverhead] = char(kind);
    std::memcpy(body.data() + web::kSealOverhead + 1, header.constData(), size_t(header.size()));
    return body;
}

// The box must come from box(): one shorter than kSealOverhead would make the length below wrap to
// a huge value.
void WebSeal::sealInPlace(QByteArray &box) const {
    auto *out = reinterpret_cast<unsigned char *>(box.data());
    _sodium->randomBytes(out, web::kNonceBytes);
    // The plaintext sits after room for the tag; secretbox takes overlapping input and output.
    if (_sodium->secretboxSeal(out + web::kNonceBytes, out + web::kSealOverhead,
                               (unsigned long long)(box.size() - web::kSealOverhead), out, _key) != 0)
        throw std::runtime_error("crypto_secretbox_easy failed");
}

std::optional<QByteArray> WebSeal::open(const QByteArray &body, web::Kind kind, SeenNonces &seen) const {
    // A box holds at least the kind byte.
    if (body.size() < web::kSealOverhead + 1) return std::nullopt;
    const auto *in = reinterpret_cast<const unsigned char *>(body.constData());
    const qsizetype plainSize = body.size() - web::kSealOverhead;
    QByteArray plain(plainSize, Qt::Uninitialized);
    if (_sodium->secretboxOpen(reinterpret_cast<unsigned char *>(plain.data()), in + web::kNonceBytes,
                               (unsigned long long)(body.size() - web::kNonceBytes), in, _key) != 0)
        return std::nullopt;
    if (quint8(plain[0]) != quint8(kind)) return std::nullopt;
    // Recorded last, so that forged bodies or ones of the wrong kind use up none of the bounded
    // room.
    if (!seen.admit(in)) return std::nullopt;
    return plain.mid(1);
}

} // namespace zuvo
