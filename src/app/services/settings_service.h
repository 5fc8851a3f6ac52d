#pragma once

#include <QByteArray>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <vector>

namespace zuvo {

// A device whose offers are accepted without asking: known by its whole key's fingerprint.
struct TrustedDevice {
    QString fingerprint; // 64 hex digits
    QString name; // as it called itself when it was trusted, cut
    bool copyTexts = false; // its texts go to the clipboard without asking (opt-in)
};

// The app's preferences, over QSettings.
class SettingsService {
public:
    static constexpr const char *kDeviceNameKey = "device_name";
    static constexpr const char *kOnboardingSeenKey = "onboarding_seen_v1";
    static constexpr const char *kReceiveFolderKey = "receive_folder";
    static constexpr const char *kKeepReceivingKey = "keep_receiving_when_closed";
    static constexpr const char *kStartAtLoginKey = "start_at_login";
    static constexpr const char *kTrustedKey = "trusted_devices";
    static constexpr const char *kFirstCloseToldKey = "first_close_told";
    static constexpr const char *kInterfacesKey = "network/interfaces";
    // Interface names kept at most, each at most this long (the kernel's are shorter).
    static constexpr int kMaxInterfaces = 64;
    static constexpr qsizetype kMaxInterfaceNameChars = 64;
    // Most devices kept as trusted; trusting one more forgets the oldest.
    static constexpr int kMaxTrusted = 64;
    // Stored entries looked at, at most: a longer list is not read past them.
    static constexpr int kMaxTrustedRead = 1000;
    // A stored name longer than this was not written by Zuvo: its entry is ignored.
    static constexpr qsizetype kMaxStoredNameChars = 1000;

    // Opens the user's preferences store; one store per process.
    static SettingsService initialize();
    explicit SettingsService(QSettings *store)
        : _store(store), _trusted(std::make_shared<std::optional<std::vector<TrustedDevice>>>()) {}

    std::optional<QString> deviceName() const;
    void setDeviceName(const QString &name);
    bool onboardingSeen() const;
    void setOnboardingSeen();

    // Where received files go; none: Downloads/Zuvo.
    std::optional<QString> receiveFolder() const;
    // Keeps folder (absolute; made when missing) if files can be written in it; else the
    // reason, and the old value stays. An empty folder goes back to the default.
    std::optional<QString> setReceiveFolder(const QString &folder);
    // The reason files cannot be saved in folder (made when missing); none when they can.
    static std::optional<QString> unwritableReason(const QString &folder);

    // Closing the window keeps listening (default on).
    bool keepReceivingWhenClosed() const;
    void setKeepReceivingWhenClosed(bool keep);
    // The autostart entry is wanted (default off).
    bool startAtLogin() const;
    void setStartAtLogin(bool start);
    // The first close of the window has been explained.
    bool firstCloseTold() const;
    void setFirstCloseTold();
    // The interfaces discovery uses, by name; empty: the automatic choice ("all": every one).
    QStringList interfaces() const;
    void setInterfaces(const QStringList &names);

    // Trusted devices, oldest first. Read from the store once, then kept (and written through by
    // trust and forget); entries that are not a whole fingerprint or are too long are ignored.
    std::vector<TrustedDevice> trustedDevices() const;
    bool isTrusted(const QByteArray &publicKey) const;
    void trust(const QByteArray &publicKey, const QString &name);
    void forget(const QString &fingerprint);
    // A trusted device's texts are put on the clipboard as they come (off unless set here).
    bool copiesTextsOf(const QByteArray &publicKey) const;
    void setCopyTexts(const QString &fingerprint, bool copy);

private:
    std::vector<TrustedDevice> _readTrusted() const;
    void _setTrusted(std::vector<TrustedDevice> devices);
    void _set(const char *key, const QVariant &value);

    QSettings *_store;
    // Shared by copies of this service, which share the store.
    std::shared_ptr<std::optional<std::vector<TrustedDevice>>> _trusted;
};

} // namespace zuvo
