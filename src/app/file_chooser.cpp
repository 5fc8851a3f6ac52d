/*
 * Asks the desktop portal first and opens Qt's dialog only when the portal gives no answer at all.
 * chooseToSend holds the parent weakly across each wait, and both routes end in one list of paths,
 * empty when nothing was chosen.
 */
#include "app/file_chooser.h"

#include "protocol/one_shot.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QGuiApplication>
#include <QPointer>
#include <QWidget>

#include <string>

namespace zuvo {

using platform::ChooserKind;

namespace {

std::string outcome(const QStringList &paths) {
    return paths.isEmpty() ? std::string("nothing chosen") : std::to_string(paths.size()) + " chosen";
}

// Completed from the event loop: the awaiting coroutine then never runs inside a signal of the
// dialog it deletes.
void completeLater(OneShot<QStringList> shot, QStringList paths) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [shot, paths = std::move(paths)]() mutable { shot.complete(std::move(paths)); },
        Qt::QueuedConnection);
}

QCoro::Task<QStringList> askQtDialog(QPointer<QWidget> parent, ChooserKind kind) {
    auto *dialog = new QFileDialog(parent, platform::chooserTitle(kind));
    dialog->setObjectName(QStringLiteral("fileChooser"));
    // Closing deletes the dialog, and the destroyed signal then ends the wait after a cancel.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    if (kind == ChooserKind::files) {
        dialog->setFileMode(QFileDialog::ExistingFiles);
    } else {
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly);
    }
    OneShot<QStringList> chosen;
    // Emitted before the dialog is destroyed, so the paths are queued ahead of the empty list that
    // destroyed sends.
    QObject::connect(dialog, &QFileDialog::filesSelected,
                     [chosen](const QStringList &paths) { completeLater(chosen, paths); });
    // Cancelled, or gone with its parent.
    QObject::connect(dialog, &QObject::destroyed, [chosen] { completeLater(chosen, QStringList()); });
    dialog->open();
    co_return co_await chosen;
}

} // namespace

QCoro::Task<QStringList> chooseToSend(QWidget *parent, ChooserKind kind) {
    QPointer<QWidget> window(parent);
    QString handle;
    // X11 windows go to the portal as x11: and the id in hex, so id 255 gives x11:ff; elsewhere
    // the handle stays empty.
    if (parent && QGuiApplication::platformName() == QLatin1String("xcb"))
        handle = QStringLiteral("x11:") + QString::number(parent->window()->winId(), 16);
    const std::optional<QStringList> viaPortal = co_await platform::askPortalToChoose(handle, kind);
    // Tells a parent destroyed during the wait from a call made with none, which may go on.
    if (parent && !window) co_return QStringList();
    // An empty list is an answer too: a cancel in the portal opens no second dialog.
    if (viaPortal) {
        platform::logChooser("portal: " + outcome(*viaPortal));
        co_return *viaPortal;
    }
    const QStringList chosen = co_await askQtDialog(window, kind);
    platform::logChooser("Qt's dialog: " + outcome(chosen));
    co_return chosen;
}

} // namespace zuvo
