#include "app/platform/computer_name.h"
#include "app/services/startup.h"

#include <QApplication>
#include <QFontDatabase>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include <iostream>

using namespace zuvo;

namespace {

QLabel *plainLabel(const QString &text, QWidget *parent) {
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// Until the screens exist: who this device is, and how it encrypts.
QWidget *buildWindow(const Startup &s) {
    auto *window = new QWidget;
    window->setWindowTitle(QStringLiteral("Zuvo"));
    auto *layout = new QVBoxLayout(window);
    layout->setContentsMargins(32, 28, 32, 28);
    layout->setSpacing(6);

    auto *title = plainLabel(QStringLiteral("Zuvo"), window);
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.8);
    titleFont.setBold(true);
    title->setFont(titleFont);
    layout->addWidget(title);

    const LocalIdentity &id = s.identity.identity();
    auto *name = plainLabel(id.deviceName(), window);
    QFont nameFont = name->font();
    nameFont.setPointSizeF(nameFont.pointSizeF() * 1.3);
    name->setFont(nameFont);
    layout->addWidget(name);

    auto *fp = plainLabel(QStringLiteral("Fingerprint  ") + id.fingerprint(), window);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    fp->setFont(mono);
    layout->addWidget(fp);

    auto *cipher = plainLabel(QStringLiteral("Encryption  ") + QString::fromStdString(s.cipherName), window);
    cipher->setStyleSheet(QStringLiteral("color: palette(mid);"));
    layout->addWidget(cipher);
    layout->addStretch();
    window->resize(420, 180);
    return window;
}

} // namespace

int main(int argc, char *argv[]) {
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
        QWidget *window = buildWindow(startup);
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->show();
        return app.exec();
    } catch (const std::exception &e) {
        std::cerr << "[startup] start-up failed: " << e.what() << std::endl;
        return 1;
    }
}
