#include "app/screens/files_preview.h"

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
    if (files.size() == 1) {
        auto *name = oneLine(files.front().name, TextRole::title, this);
        name->setObjectName(QStringLiteral("count"));
        col->addWidget(name);
        auto *type = oneLine(files.front().mimeType.value_or(QStringLiteral("File")), TextRole::small, this);
        type->setObjectName(QStringLiteral("type"));
        col->addWidget(type);
        return;
    }
    auto *count = new TextLabel(QString::number(files.size()) + QStringLiteral(" files"), TextRole::title, this);
    count->setObjectName(QStringLiteral("count"));
    col->addWidget(count);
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
    const size_t listed = std::min<size_t>(files.size(), kListed);
    for (size_t i = 0; i < listed; ++i) names->addWidget(oneLine(files[i].name, TextRole::mutedBody, list));
    scroll->setWidget(list);
    scroll->setMaximumHeight(200);
    scroll->setMinimumHeight(std::min(200, list->sizeHint().height()));
    col->addWidget(scroll);
    if (files.size() > kListed) {
        auto *more = new TextLabel(QStringLiteral("+%1 more").arg(files.size() - kListed), TextRole::small, this);
        more->setObjectName(QStringLiteral("more"));
        col->addWidget(more);
    }
}

} // namespace zuvo
