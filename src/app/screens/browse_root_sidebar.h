#pragma once

#include "app/services/browse_session_service.h"

#include <QScrollArea>

#include <functional>
#include <optional>
#include <vector>

namespace zuvo {

// The roots of the device, one row each, in the device's order; a click opens that root.
class BrowseRootSidebar : public QScrollArea {
public:
    BrowseRootSidebar(const std::vector<BrowseEntry> &roots, const std::optional<BrowseEntry> &current,
                      std::function<void(const BrowseEntry &)> onSelect, QWidget *parent = nullptr);
};

} // namespace zuvo
