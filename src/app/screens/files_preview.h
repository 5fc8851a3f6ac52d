#pragma once

#include "app/services/transfer_service.h"

#include <QWidget>

#include <vector>

namespace zuvo {

// The files about to be sent: one name and its type, or the count and the first 20 names.
class FilesPreview : public QWidget {
public:
    static constexpr int kListed = 20;
    explicit FilesPreview(const std::vector<OutboundFile> &files, QWidget *parent = nullptr);
};

} // namespace zuvo
