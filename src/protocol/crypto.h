#pragma once

#include <QByteArray>

// Thin wrappers over OpenSSL's primitives; nothing here is written by hand.
namespace zuvo::crypto {

QByteArray randomBytes(int n);
QByteArray sha256(const QByteArray &data);
// RFC 7748 clamping of a 32-byte scalar.
QByteArray clampScalar(QByteArray scalar);
QByteArray x25519PublicKey(const QByteArray &privateScalar);
QByteArray x25519(const QByteArray &privateScalar, const QByteArray &peerPublic);
QByteArray hkdfSha256(const QByteArray &ikm, const QByteArray &salt, const QByteArray &info, int length);
// Overwrites the bytes in place (detaching first would leave the original behind).
void wipe(QByteArray &secret);

} // namespace zuvo::crypto
