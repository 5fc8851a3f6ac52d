#include "app/orun_zuvo_app.h"
#include "app/platform/allocator.h"
#include "app/platform/computer_name.h"
#include "app/services/startup.h"
#include "app/theme/orun_theme.h"

#include <QApplication>
#include <QLocale>

#include <iostream>

using namespace zuvo;

int main(int argc, char *argv[]) {
    platform::tuneAllocator();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Zuvo"));
    QApplication::setOrganizationName(QStringLiteral("Zuvo"));
    QApplication::setDesktopFileName(QStringLiteral("zuvo"));
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));

    try {
        platform::SystemComputerName names;
        Startup startup = startUp(names, SettingsService::initialize());
        const LocalIdentity &id = startup.identity.identity();
        std::cerr << "[startup] cipher: " << startup.cipherName << std::endl;
        std::cerr << "[startup] device: " << id.deviceName().toStdString() << " (" << id.fingerprint().toStdString()
                  << ")" << std::endl;
        OrunTheme::light().apply(app);
        OrunZuvoApp root(startup.settings, startup.identity);
        root.show();
        return app.exec();
    } catch (const std::exception &e) {
        std::cerr << "[startup] start-up failed: " << e.what() << std::endl;
        return 1;
    }
}
