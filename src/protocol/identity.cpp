/*
 * Keeps a device's key pair, name and trusted peers in a JSON file. Loading parses and checks the
 * file's fields before building the object; creating draws a random scalar, derives the public key
 * and saves at once. A save serializes the full state to a temporary file beside the target and
 * renames it over, so the target changes in one step. Peer checks compare a hash of the received
 * key with a short or full fingerprint.
 */
#include "protocol/identity.h"
#include "protocol/wire.h"

#include "protocol/crypto.h"
#include "protocol/errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <openssl/crypto.h>
#include <algorithm>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zuvo {

namespace {
QByteArray base64Field(const Json &obj, const char *key) {
    // contains() must come first: operator[] on a const Json with an absent key is undefined
    // behaviour in nlohmann::json.
    if (!obj.contains(key) || !obj[key].is_string())
        throw TypeError(std::string("identity: \"") + key + "\" must be a string");
    const auto text = obj[key].get<std::string>();
    // Stops at an illegal character; Qt's default mode would skip it and decode the rest into
    // different bytes.
    auto result =
        QByteArray::fromBase64Encoding(QByteArray::fromStdString(text), QByteArray::AbortOnBase64DecodingErrors);
    if (!result) throw FormatException(std::string("Invalid Base64 in \"") + key + "\"");
    return *result;
}

QString stringField(const Json &obj, const char *key) {
    if (!obj.contains(key) || !obj[key].is_string()) throw TypeError(std::string("\"") + key + "\" must be a string");
    return QString::fromStdString(obj[key].get<std::string>());
}

std::string b64(const QByteArray &b) { return b.toBase64().toStdString(); }

// Writes the whole buffer to path through a 0600 file, flushed to disk.
void writePrivateFile(const QString &path, const QByteArray &bytes) {
    const QByteArray native = QFile::encodeName(path);
    int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + path.toStdString() + ": " + std::strerror(errno));
    // A left-over file keeps its old mode through O_CREAT; narrow it before writing.
    if (::fchmod(fd, 0600) != 0) {
        // close() may overwrite errno, so it is saved for the message.
        const int err = errno;
        ::close(fd);
        throw std::runtime_error("cannot chmod " + path.toStdString() + ": " + std::strerror(err));
    }
    const char *p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as failure too, otherwise the loop could spin without progress.
        if (n <= 0) {
            const int err = errno;
            ::close(fd);
            throw std::runtime_error("cannot write " + path.toStdString() + ": " + std::strerror(err));
        }
        // write() may take only part: with 300 bytes left and n = 100, the next call starts 100
        // bytes further on with 200 left.
        p += n;
        left -= n;
    }
    // The data must reach the disk before the caller renames this file over the old one, or a
    // crash could leave the final name with incomplete content.
    if (::fsync(fd) != 0 || ::close(fd) != 0)
        throw std::runtime_error("cannot flush " + path.toStdString() + ": " + std::strerror(errno));
}
} // namespace

// --- TrustedPeer ---

Json TrustedPeer::toJson() const {
    Json j = Json::object();
    j["publicKey"] = b64(publicKey);
    j["deviceName"] = deviceName.toStdString();
    j["pairedAt"] = pairedAt.toString(Qt::ISODateWithMs).toStdString();
    if (lastSeenAddress) j["lastSeenAddress"] = lastSeenAddress->toStdString();
    return j;
}

TrustedPeer TrustedPeer::fromJson(const Json &json) {
    if (!json.is_object()) throw TypeError("trusted peer must be an object");
    TrustedPeer peer;
    peer.publicKey = base64Field(json, "publicKey");
    peer.deviceName = stringField(json, "deviceName");
    const QString paired = stringField(json, "pairedAt");
    peer.pairedAt = QDateTime::fromString(paired, Qt::ISODateWithMs);
    if (!peer.pairedAt.isValid()) throw FormatException("Invalid date format: " + paired.toStdString());
    // Absent and null both leave the address unset; any other non-string value throws TypeError.
    if (json.contains("lastSeenAddress") && !json["lastSeenAddress"].is_null()) {
        peer.lastSeenAddress = stringField(json, "lastSeenAddress");
    }
    return peer;
}

// --- LocalIdentity ---

LocalIdentity::LocalIdentity(QByteArray privateKey, QByteArray publicKey, QString deviceName, QString file)
    : _privateKey(std::move(privateKey)), _publicKey(std::move(publicKey)), _deviceName(std::move(deviceName)),
      _file(std::move(file)) {}

// Copies of an identity share the key buffer through QByteArray, so it is overwritten only when
// its last holder goes.
LocalIdentity::~LocalIdentity() { crypto::wipe(_privateKey); }

QString LocalIdentity::fingerprintOf(const QByteArray &publicKey) {
    return QString::fromLatin1(crypto::sha256(publicKey).left(4).toHex());
}

QString fullFingerprint(const QByteArray &publicKey) { return QString::fromLatin1(crypto::sha256(publicKey).toHex()); }

// The zuvo:: qualifier is needed: plain lookup would stop at the member fullFingerprint(), which
// takes no argument.
QString LocalIdentity::fullFingerprintOf(const QByteArray &publicKey) { return zuvo::fullFingerprint(publicKey); }

LocalIdentity LocalIdentity::loadOrCreate(const QString &file, const QString &deviceName) {
    if (QFileInfo::exists(file)) return _loadFromFile(file);
    return _createNew(file, deviceName);
}

LocalIdentity LocalIdentity::_createNew(const QString &file, const QString &deviceName) {
    QByteArray scalar = crypto::clampScalar(crypto::randomBytes(32));
    QByteArray pub = crypto::x25519PublicKey(scalar);
    LocalIdentity identity(std::move(scalar), std::move(pub), deviceName, file);
    const QString dir = QFileInfo(file).absolutePath();
    if (!QDir().mkpath(dir)) throw std::runtime_error("cannot create " + dir.toStdString());
    identity._save();
    return identity;
}

void LocalIdentity::rename(const QString &deviceName) {
    // _save() writes _deviceName, so the new name goes in first; a failed save puts the old one
    // back to keep memory in step with the file. With an empty _file the name changes in memory
    // only.
    const QString before = std::exchange(_deviceName, deviceName);
    try {
        if (!_file.isEmpty()) _save();
    } catch (...) {
        _deviceName = before;
        throw;
    }
}

void LocalIdentity::_save() const {
    Json j = Json::object();
    j["version"] = 1;
    j["deviceName"] = _deviceName.toStdString();
    j["publicKey"] = b64(_publicKey);
    j["privateKey"] = b64(_privateKey);
    Json trusted = Json::array();
    for (const auto &[fp, peer] : _trusted) trusted.push_back(peer.toJson());
    j["trusted"] = std::move(trusted);
    std::string text = j.dump(-1, ' ', false);
    QByteArray bytes = QByteArray::fromStdString(text);
    // text holds the private key in Base64, and std::string would free it without overwriting it.
    OPENSSL_cleanse(text.data(), text.size());

    const QString tmp = _file + ".tmp";
    writePrivateFile(tmp, bytes);
    crypto::wipe(bytes);
    // rename() replaces the target atomically: a reader opening it gets the old file or the
    // complete new one. The .tmp name sits in the same folder because a rename cannot cross file
    // systems.
    if (::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(_file).constData()) != 0)
        throw std::runtime_error("cannot rename " + tmp.toStdString() + ": " + std::strerror(errno));
}

LocalIdentity LocalIdentity::_loadFromFile(const QString &file) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + file.toStdString() + ": " + f.errorString().toStdString());
    const QByteArray bytes = f.readAll();
    const Json j = parseJsonUtf8(bytes);
    if (!j.is_object()) throw TypeError("identity: top level must be an object");

    QByteArray scalar = base64Field(j, "privateKey");
    // Checked here so that a wrong length is reported as FormatException; clampScalar would throw
    // std::invalid_argument.
    if (scalar.size() != 32) throw FormatException("identity: privateKey must be 32 bytes");
    // A key saved by _createNew is already clamped and stays the same; any other scalar is brought
    // under the _privateKey rule.
    scalar = crypto::clampScalar(std::move(scalar));
    QByteArray pub = base64Field(j, "publicKey");

    std::vector<std::pair<QString, TrustedPeer>> trusted;
    if (j.contains("trusted") && !j["trusted"].is_null()) {
        if (!j["trusted"].is_array()) throw TypeError("identity: \"trusted\" must be an array");
        for (const auto &entry : j["trusted"]) {
            TrustedPeer peer = TrustedPeer::fromJson(entry);
            const QString fp = fingerprintOf(peer.publicKey);
            auto it = std::find_if(trusted.begin(), trusted.end(), [&](const auto &e) { return e.first == fp; });
            // A later entry with the same fingerprint replaces the peer but keeps its place: A, B,
            // A2 loads as A2, B.
            if (it != trusted.end()) {
                it->second = std::move(peer);
            } else {
                trusted.emplace_back(fp, std::move(peer));
            }
        }
    }
    LocalIdentity identity(std::move(scalar), std::move(pub), stringField(j, "deviceName"), file);
    identity._trusted = std::move(trusted);
    return identity;
}

void requirePeerFingerprint(const QByteArray &peerPublicKey, const QString &expected) {
    if (expected.isEmpty()) return;
    const QString wanted = expected.toLower();
    const QString full = LocalIdentity::fullFingerprintOf(peerPublicKey);
    // A 64-character expectation is compared with the whole hash, any other length with the
    // 8-digit form. Both are lowercase, which is why expected was lowered first.
    const QString got = wanted.size() == full.size() ? full : LocalIdentity::fingerprintOf(peerPublicKey);
    if (!constantTimeEquals(got.toLatin1(), wanted.toLatin1()))
        throw ChannelException("reached device " + got.toStdString() + ", not the chosen device " +
                               expected.toStdString());
}

} // namespace zuvo
