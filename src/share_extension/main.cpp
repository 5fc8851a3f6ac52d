// zuvo-share: sends files to nearby devices through Zuvo, from the file manager's "Send with
// Zuvo" or the command line. Stages them, wakes zuvo, and ends; it never shows a window.
#include "share_extension/share_view_controller.h"

#include <QCoreApplication>
#include <QDir>

#include <iostream>

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    QStringList arguments = QCoreApplication::arguments();
    arguments.removeFirst();
    if (arguments.isEmpty()) {
        std::cerr << "usage: zuvo-share FILE|URI... [--name NAME -]" << std::endl;
        return 2;
    }
    zuvo_share::ShareViewController controller(
        zuvo_share::ExtensionContext::fromArguments(arguments, QDir::currentPath()),
        zuvo_share::ShareEnvironment::system());
    return controller.process() ? 0 : 1;
}
