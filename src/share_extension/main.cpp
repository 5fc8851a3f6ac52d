// zuvo-share: sends files to nearby devices through Zuvo, from the file manager's "Send with
// Zuvo" or the command line. Stages them, wakes zuvo, and ends; it never shows a window.
#include "share_extension/share_handoff.h"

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
    using zuvo_share::ShareHandoff;
    ShareHandoff handoff(zuvo_share::ShareRequest::fromArguments(arguments, QDir::currentPath()),
                         zuvo_share::ShareEnvironment::system());
    // 0: zuvo took the share; 1: nothing could be staged; 3: no zuvo took it, nothing is left.
    switch (handoff.run()) {
    case ShareHandoff::Outcome::handedOver: return 0;
    case ShareHandoff::Outcome::nothingStaged: return 1;
    case ShareHandoff::Outcome::notHandedOver: return 3;
    }
    return 1;
}
