#pragma once

#include "app/services/browse_session_service.h"
#include "app/theme/clickable_row.h"
#include "app/theme/line_icons.h"

namespace zuvo {

// One entry of a root: check slot, icon, name, size and age. Drawn as one widget, so that a
// folder of thousands of photos stays light; a click anywhere toggles it.
class BrowseFileRow : public ClickableRow {
public:
    static constexpr int kHeight = 40;

    BrowseFileRow(BrowseEntry entry, bool selected, std::function<void()> onToggle, QWidget *parent = nullptr);

    const BrowseEntry &entry() const { return _entry; }
    bool isSelected() const { return _selected; }
    void setSelected(bool selected);
    IconKind icon() const { return _icon; }
    const QString &sizeText() const { return _size; }
    const QString &ageText() const { return _age; }

    QSize sizeHint() const override { return {200, kHeight}; }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    BrowseEntry _entry;
    bool _selected;
    IconKind _icon;
    QString _size;
    QString _age;
};

} // namespace zuvo
