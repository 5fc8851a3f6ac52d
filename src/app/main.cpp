#include "app/platform/allocator.h"
#include "app/platform/computer_name.h"
#include "app/identity_window.h"
#include "app/services/startup.h"

#include <QApplication>
#include <QWidget>

#include <iostream>

using namespace zuvo;


int main(int argc, char *argv[]) {
    platform::tuneAllocator();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Zuvo"));
    QApplication::setOrganizationName(QStringLiteral("Zuvo"));

    try {
        platform::SystemComputerName names;
        Startup startup = startUp(names, SettingsService::initialize());
        const LocalIdentity &id = startup.identity.identity();
        std::cerr << "[startup] cipher: " << startup.cipherName << std::endl;
        std::cerr << "[startup] device: " << id.deviceName().toStdString() << " (" << id.fingerprint().toStdString()
                  << ")" << std::endl;
        QWidget *window = buildIdentityWindow(startup);
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->show();
        return app.exec();
    } catch (const std::exception &e) {
        std::cerr << "[startup] start-up failed: " << e.what() << std::endl;
        return 1;
    }
}
