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
    using zuvo_share::ShareViewController;
    ShareViewController controller(zuvo_share::ExtensionContext::fromArguments(arguments, QDir::currentPath()),
                                   zuvo_share::ShareEnvironment::system());
    // 0: zuvo took the share; 1: nothing could be staged; 3: no zuvo took it, nothing is left.
    switch (controller.process()) {
    case ShareViewController::Outcome::handedOver: return 0;
    case ShareViewController::Outcome::nothingStaged: return 1;
    case ShareViewController::Outcome::notHandedOver: return 3;
    }
    return 1;
}
