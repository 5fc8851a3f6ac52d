#pragma once

#include <QString>
#include <optional>

namespace zuvo::platform {

// Where the device's default name comes from; tests give their own.
class ComputerNameSource {
public:
    virtual ~ComputerNameSource() = default;
    // The user-chosen ("pretty") computer name; nothing when it cannot be read.
    virtual std::optional<QString> prettyName() = 0;
    // The machine's local host name (may be empty).
    virtual QString hostName() = 0;
};

// hostnamectl --pretty, else PRETTY_HOSTNAME of /etc/machine-info; the kernel's host name.
class SystemComputerName : public ComputerNameSource {
public:
    explicit SystemComputerName(QString machineInfoFile = QStringLiteral("/etc/machine-info"));
    std::optional<QString> prettyName() override;
    QString hostName() override;

private:
    QString _machineInfoFile;
};

// The word this build uses for its platform in hello answers and DNS-SD records.
inline constexpr const char *kPlatformWord = "linux";
// The name used when no computer or host name is known.
inline constexpr const char *kFallbackDeviceName = "Linux";

} // namespace zuvo::platform
