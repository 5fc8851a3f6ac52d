/*
 * Puts one clickable row per root into a column that scrolls only vertically. Rows and highlight
 * are fixed at construction, so the owner builds a new sidebar when the current root changes. A
 * click only passes its root to onSelect and changes nothing here.
 */
#include "app/screens/browse_root_sidebar.h"

#include "app/theme/clickable_row.h"
#include "app/theme/icon.h"
#include "app/theme/text_label.h"
#include "app/theme/zuvo_theme.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace zuvo {

namespace {

// A root of the sidebar: highlighted when current, opened by a click.
class RootRow : public ClickableRow {
public:
    RootRow(const BrowseEntry &root, bool current, std::function<void()> onClick, QWidget *parent)
        : ClickableRow(std::move(onClick), parent), _current(current) {
        setObjectName(QStringLiteral("root:") + root.id);
        setProperty("current", current);
        auto *h = new QHBoxLayout(this);
        h->setContentsMargins(16, 9, 14, 9);
        h->setSpacing(10);
        auto *icon = new Icon(iconForRoot(root.id), 16, this);
        icon->setObjectName(QStringLiteral("icon"));
        h->addWidget(icon, 0, Qt::AlignVCenter);
        auto *name = oneLine(root.name, current ? TextRole::title : TextRole::body, this);
        name->setObjectName(QStringLiteral("name"));
        h->addWidget(name, 1);
        // A missing count and a count of 0 both get no label.
        if (root.childCount && *root.childCount > 0) {
            auto *count = new TextLabel(QString::number(*root.childCount), TextRole::small, this);
            count->setObjectName(QStringLiteral("count"));
            h->addWidget(count, 0, Qt::AlignVCenter);
        }
    }

protected:
    void paintEvent(QPaintEvent *) override {
        if (!_current) return;
        QPainter p(this);
        p.fillRect(rect(), withOpacity(theme().rule, 0.5));
    }

private:
    bool _current;
};

} // namespace

BrowseRootSidebar::BrowseRootSidebar(const std::vector<BrowseEntry> &roots, const std::optional<BrowseEntry> &current,
                                     std::function<void(const BrowseEntry &)> onSelect, QWidget *parent)
    : QScrollArea(parent) {
    setObjectName(QStringLiteral("rootSidebar"));
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *list = new QWidget(this);
    auto *col = new QVBoxLayout(list);
    col->setContentsMargins(0, 8, 0, 8);
    col->setSpacing(0);
    for (const BrowseEntry &root : roots) {
        // Compared by id, since current is a separate copy of the entry. Without a current root no
        // row is highlighted.
        const bool isCurrent = current && current->id == root.id;
        // The handler holds its own copies of the callback and the root: the vector belongs to the
        // caller and may be gone once the constructor returns.
        col->addWidget(new RootRow(
            root, isCurrent, [onSelect, root] { onSelect(root); }, list));
    }
    // Takes the spare height, so that a few rows stay at the top.
    col->addStretch(1);
    setWidget(list);
}

} // namespace zuvo
