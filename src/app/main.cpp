#include "app/zuvo_app.h"
#include "app/platform/allocator.h"
#include "app/platform/autostart.h"
#include "app/platform/computer_name.h"
#include "app/platform/share_host.h"
#include "app/services/startup.h"
#include "app/theme/zuvo_theme.h"

#include <QApplication>
#include <QLocale>

#include <iostream>

using namespace zuvo;

namespace {

// The URL the desktop's URL handler passes (zuvo://send); empty for a plain start.
QString urlArgument(const QStringList &arguments) {
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        if (arguments[i].startsWith(QLatin1String("zuvo:"), Qt::CaseInsensitive)) return arguments[i];
    }
    return {};
}

} // namespace

int main(int argc, char *argv[]) {
    platform::tuneAllocator();
    QApplication app(argc, argv);
    // Closing the window hides it or ends the app, as set; a dialog closing never ends it.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(QStringLiteral("Zuvo"));
    QApplication::setOrganizationName(QStringLiteral("Zuvo"));
    QApplication::setDesktopFileName(QStringLiteral("zuvo"));
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));

    // One instance per user: a later start hands its URL to the running one and ends.
    platform::ShareHost host;
    switch (host.claim(urlArgument(QApplication::arguments()))) {
    case platform::ShareHost::Claim::handedOver:
        std::cerr << "[share_host] handed over to the running instance" << std::endl;
        return 0;
    case platform::ShareHost::Claim::failed: return 1;
    case platform::ShareHost::Claim::primary: break;
    }
    host.start();

    try {
        platform::SystemComputerName names;
        Startup startup = startUp(names, SettingsService::initialize());
        const LocalIdentity &id = startup.identity.identity();
        std::cerr << "[startup] cipher: " << startup.cipherName << std::endl;
        std::cerr << "[startup] device: " << id.deviceName().toStdString() << " (" << id.fingerprint().toStdString()
                  << ")" << std::endl;
        ZuvoTheme::light().apply(app);
        ZuvoApp root(startup.settings, startup.identity);
        host.setActivate([&root] { root.bringForward(); });
        root.takeShares(host);
        // Started at login: listening, with the status icon, and no window until asked.
        if (QApplication::arguments().contains(QLatin1String(platform::kHiddenOption))) {
            std::cerr << "[app] started hidden" << std::endl;
        } else {
            root.show();
        }
        return app.exec();
    } catch (const std::exception &e) {
        std::cerr << "[startup] start-up failed: " << e.what() << std::endl;
        return 1;
    }
}
