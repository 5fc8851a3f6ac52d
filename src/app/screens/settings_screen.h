#pragma once

#include "app/platform/network_interfaces.h"
#include "app/screens/navigator.h"
#include "app/services/settings_service.h"

#include <functional>
#include <optional>
#include "app/services/known_devices.h"

class QCheckBox;
class QLineEdit;
class QVBoxLayout;

namespace zuvo {

class TextLabel;

// What changing a setting does beyond storing it; each yields the reason when it was refused.
struct SettingsActions {
    std::function<QString()> deviceName;
    std::function<std::optional<QString>(const QString &name)> rename;
    // The folder received files go to now.
    std::function<QString()> receiveFolder;
    std::function<std::optional<QString>(const QString &folder)> setReceiveFolder;
    std::function<std::optional<QString>(bool start)> setStartAtLogin;
    // Asks for a folder; empty when none was chosen.
    std::function<QString(const QString &from)> chooseFolder;
    // The interfaces as discovery would choose them for a setting; empty: none listed.
    std::function<platform::InterfaceChoice(const QStringList &setting)> interfaces;
    // Stores the interface setting (empty: automatic) and has discovery follow it.
    std::function<void(const QStringList &names)> setInterfaces;
};

// This device's name, where received files go, what happens when the window closes, start at
// login, the networks discovery uses, and the devices whose offers are accepted without asking.
class SettingsScreen : public Screen {
    Q_OBJECT
public:
    SettingsScreen(Navigator &navigator, SettingsService &settings, SettingsActions actions, QWidget *parent = nullptr);
    // Lists known's devices under "Remembered devices", each with Remove. Not owned.
    void setKnownDevices(KnownDevices *known);
    // The computer's networks changed: they are listed again as they are now.
    void networksChanged();

private:
    void _saveName();
    void _chooseFolder();
    void _rebuildTrusted();
    void _rebuildRemembered();
    void _rebuildNetworks();
    void _setNetworks(const QStringList &names);

    SettingsService &_settings;
    SettingsActions _actions;
    QLineEdit *_name = nullptr;
    TextLabel *_nameProblem = nullptr;
    TextLabel *_folder = nullptr;
    TextLabel *_folderProblem = nullptr;
    QCheckBox *_keepReceiving = nullptr;
    QCheckBox *_startAtLogin = nullptr;
    TextLabel *_loginProblem = nullptr;
    QVBoxLayout *_trusted = nullptr;
    QWidget *_rememberedSection = nullptr;
    QVBoxLayout *_remembered = nullptr;
    KnownDevices *_known = nullptr;
    QVBoxLayout *_networks = nullptr;
};

} // namespace zuvo
