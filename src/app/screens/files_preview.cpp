/*
 * Builds a fixed summary of the files once, in the constructor: a lone file outside a folder gets
 * its name and type, and anything else gets a heading and a scrolling list of names. The list is
 * cut at kListed rows, with a last line counting the rest.
 */
#include "app/screens/files_preview.h"

#include "app/services/send_listing.h"
#include "app/text/formats.h"
#include "app/theme/text_label.h"

#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace zuvo {

FilesPreview::FilesPreview(const std::vector<OutboundFile> &files, QWidget *parent) : QWidget(parent) {
    setObjectName(QStringLiteral("filesPreview"));
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(4);
    // A lone file that came from a folder goes on to the list below, so that its place in the
    // folder is shown.
    if (files.size() == 1 && files.front().folder.isEmpty()) {
        auto *name = oneLine(files.front().name, TextRole::title, this);
        name->setObjectName(QStringLiteral("count"));
        col->addWidget(name);
        auto *type = oneLine(fileKindText(files.front().mimeType), TextRole::small, this);
        type->setObjectName(QStringLiteral("type"));
        col->addWidget(type);
        return;
    }
    // One folder is named as such; its files are listed with where they are in it.
    const std::optional<QString> folder = onlyFolderOf(files);
    // The L in %L1 groups digits by locale: 1234 reads "1,234 files" in English.
    const QString counted =
        files.size() == 1 ? QStringLiteral("1 file") : QStringLiteral("%L1 files").arg(files.size());
    auto *count = folder ? oneLine(QStringLiteral("Folder ") + *folder, TextRole::title, this)
                         : new TextLabel(counted, TextRole::title, this);
    count->setObjectName(QStringLiteral("count"));
    col->addWidget(count);
    if (folder) {
        auto *inside = new TextLabel(counted, TextRole::small, this);
        inside->setObjectName(QStringLiteral("type"));
        col->addWidget(inside);
    }
    col->addSpacing(4);
    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("names"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *list = new QWidget(scroll);
    auto *names = new QVBoxLayout(list);
    names->setContentsMargins(0, 0, 0, 0);
    names->setSpacing(2);
    // Caps the number of widgets made, however many files are chosen: 23 files give 20 rows here
    // and "+3 more" below.
    const size_t listed = std::min<size_t>(files.size(), kListed);
    for (size_t i = 0; i < listed; ++i) {
        const OutboundFile &f = files[i];
        // Inside the one folder named above, the path goes from there.
        const QString where = folder ? f.folder.section(QLatin1Char('/'), 1) : f.folder;
        names->addWidget(
            oneLine(where.isEmpty() ? f.name : where + QLatin1Char('/') + f.name, TextRole::mutedBody, list));
    }
    scroll->setWidget(list);
    scroll->setMaximumHeight(200);
    // A short list asks for just its own height, a long one for 200 pixels and then scrolls. With
    // the maximum also at 200, a list 90 pixels high gets at least 90, and one of 500 gets exactly
    // 200.
    scroll->setMinimumHeight(std::min(200, list->sizeHint().height()));
    col->addWidget(scroll);
    if (files.size() > kListed) {
        auto *more = new TextLabel(QStringLiteral("+%L1 more").arg(files.size() - kListed), TextRole::small, this);
        more->setObjectName(QStringLiteral("more"));
        col->addWidget(more);
    }
}

} // namespace zuvo
