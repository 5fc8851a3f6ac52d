#pragma once

#include "app/services/web_share_protocol.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <unordered_set>

namespace zuvo {

class SodiumLibrary;

// The nonces of the sealed bodies a session took, so that none is taken twice. Bounded: once
// full, it admits nothing more.
class SeenNonces {
public:
    explicit SeenNonces(std::size_t capacity = web::kMaxSeenNonces) : _capacity(capacity) {}
    // Records nonce (kNonceBytes) and says true, or false when it was seen before or no room is left.
    bool admit(const unsigned char *nonce);
    std::size_t size() const { return _seen.size(); }
    bool full() const { return _seen.size() >= _capacity; }

private:
    using Nonce = std::array<unsigned char, web::kNonceBytes>;
    struct Hash {
        std::size_t operator()(const Nonce &n) const;
    };
    std::size_t _capacity;
    std::unordered_set<Nonce, Hash> _seen;
};

// One session's key for the browser page: nacl.secretbox (XSalsa20-Poly1305) through libsodium.
// The key is drawn from libsodium's CSPRNG into locked, read-only sodium_malloc memory and wiped
// when this goes; it is never logged.
class WebSeal {
public:
    // A new random key; throws std::runtime_error when libsodium cannot give one.
    explicit WebSeal(std::shared_ptr<SodiumLibrary> sodium);
    ~WebSeal();
    WebSeal(const WebSeal &) = delete;
    WebSeal &operator=(const WebSeal &) = delete;

    // The key as the page's address carries it: base64url without padding.
    QString keyText() const;

    // nonce || secretbox(kind || header || payload), a fresh random nonce.
    QByteArray seal(web::Kind kind, const QByteArray &header, const char *payload, qsizetype size) const;
    QByteArray seal(web::Kind kind, const QByteArray &payload) const {
        return seal(kind, {}, payload.constData(), payload.size());
    }

    // A body to be sealed in place: room for the nonce and tag, then kind || header, then size
    // payload bytes from payloadAt(header) on, for the caller to fill before sealInPlace.
    static QByteArray box(web::Kind kind, const QByteArray &header, qsizetype size);
    static qsizetype payloadAt(const QByteArray &header) { return web::kSealOverhead + 1 + header.size(); }
    // Seals a box in place under a fresh random nonce (no other copy of its bytes is made).
    void sealInPlace(QByteArray &box) const;

    // What follows the kind byte when body opens under the key, is of that kind, and its nonce
    // is new to seen (then recorded there); none otherwise, and seen is unchanged.
    std::optional<QByteArray> open(const QByteArray &body, web::Kind kind, SeenNonces &seen) const;

private:
    std::shared_ptr<SodiumLibrary> _sodium;
    unsigned char *_key = nullptr;
};

} // namespace zuvo
