/*
 * Builds a parentless window that stacks labels for the title, device name, fingerprint and
 * cipher. The values are read once, so later changes do not show. The caller owns the window; the
 * labels and layout are its children and go with it.
 */
#include "app/identity_window.h"

#include <QFontDatabase>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

namespace zuvo {

namespace {

QLabel *plainLabel(const QString &text, QWidget *parent) {
    auto *label = new QLabel(text, parent);
    // The label would otherwise guess the format, and a device name such as <b>x</b> would lose
    // its tags and show as bold.
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

} // namespace

QWidget *buildIdentityWindow(const Startup &s) {
    auto *window = new QWidget;
    window->setWindowTitle(QStringLiteral("Zuvo"));
    auto *layout = new QVBoxLayout(window);
    layout->setContentsMargins(32, 28, 32, 28);
    layout->setSpacing(6);

    auto *title = plainLabel(QStringLiteral("Zuvo"), window);
    QFont titleFont = title->font();
    // Scaled from the current font, so a 10 pt default gives 18 pt.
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
    // Takes up spare height, keeping the labels together at the top when the window grows.
    layout->addStretch();
    window->resize(420, 180);
    return window;
}

} // namespace zuvo
