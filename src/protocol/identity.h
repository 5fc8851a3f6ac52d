#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include "protocol/json.h"

#include <optional>
#include <utility>
#include <vector>

namespace zuvo {

struct TrustedPeer {
    QByteArray publicKey;
    QString deviceName;
    QDateTime pairedAt;
    std::optional<QString> lastSeenAddress;

    Json toJson() const;
    static TrustedPeer fromJson(const Json &json);
};

// The device's long-term X25519 key pair and name, stored in identity.json.
class LocalIdentity {
public:
    LocalIdentity() = default;
    LocalIdentity(QByteArray privateKey, QByteArray publicKey, QString deviceName, QString file);
    ~LocalIdentity();
    LocalIdentity(const LocalIdentity &) = default;
    LocalIdentity &operator=(const LocalIdentity &) = default;
    LocalIdentity(LocalIdentity &&) = default;
    LocalIdentity &operator=(LocalIdentity &&) = default;

    const QByteArray &privateKey() const { return _privateKey; }
    const QByteArray &publicKey() const { return _publicKey; }
    const QString &deviceName() const { return _deviceName; }
    const QString &file() const { return _file; }
    // Fingerprint -> peer, in the order fingerprints first occur in the file.
    const std::vector<std::pair<QString, TrustedPeer>> &trusted() const { return _trusted; }

    QString fingerprint() const { return fingerprintOf(_publicKey); }

    // First 4 bytes of SHA-256, as 8 lowercase hexadecimal digits: for people to read, never a proof.
    static QString fingerprintOf(const QByteArray &publicKey);
    // The whole SHA-256, as 64 lowercase hexadecimal digits: what trust decisions compare.
    static QString fullFingerprintOf(const QByteArray &publicKey);
    QString fullFingerprint() const { return fullFingerprintOf(_publicKey); }

    // Takes a new name and saves it; the key stays. Throws when the file cannot be written.
    void rename(const QString &deviceName);

    // Loads the file when it exists, else creates a new identity named deviceName.
    // Throws on any unreadable or malformed file, leaving it untouched.
    static LocalIdentity loadOrCreate(const QString &file, const QString &deviceName);

private:
    static LocalIdentity _loadFromFile(const QString &file);
    static LocalIdentity _createNew(const QString &file, const QString &deviceName);
    void _save() const;

    QByteArray _privateKey; // clamped scalar
    QByteArray _publicKey;
    QString _deviceName;
    std::vector<std::pair<QString, TrustedPeer>> _trusted;
    QString _file;
};

// The whole SHA-256 of a public key, as 64 lowercase hexadecimal digits: what trust is given
// to (the 8-digit fingerprint is for people to read, and can be forged).
QString fullFingerprint(const QByteArray &publicKey);

// Throws ChannelException "reached device <got>, not the chosen device <expected>" unless the
// peer's key has the expected fingerprint (8 hex digits: its first 4 bytes; 64: all of it).
// An empty expectation checks nothing.
void requirePeerFingerprint(const QByteArray &peerPublicKey, const QString &expected);

} // namespace zuvo
