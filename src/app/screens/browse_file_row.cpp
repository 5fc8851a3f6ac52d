#include "app/screens/browse_file_row.h"

#include "app/text/formats.h"
#include "app/theme/peer_text.h"
#include "app/theme/zuvo_theme.h"
#include "app/text/display_text.h"

#include <QPainter>

namespace zuvo {

namespace {

constexpr int kAgeColumn = 60;
constexpr int kSizeColumn = 72;

} // namespace

BrowseFileRow::BrowseFileRow(BrowseEntry entry, bool selected, std::function<void()> onToggle, QWidget *parent)
    : ClickableRow(std::move(onToggle), parent), _entry(std::move(entry)), _selected(selected),
      _icon(iconForMime(_entry.mimeType)), _size(formatBytes(_entry.size, ByteStyle::listing)),
      _age(relativeAge(_entry.modifiedMillis)) {
    setObjectName(QStringLiteral("file:") + _entry.id);
    setFixedHeight(kHeight);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setAccessibleName(displayText(_entry.name)); // the text is painted, not held by a label
}

void BrowseFileRow::setSelected(bool selected) {
    if (selected == _selected) return;
    _selected = selected;
    update();
}

// | pad | check 18 | gap | icon 16 | gap | name ... | gap | size | gap | age 60 | pad |
void BrowseFileRow::paintEvent(QPaintEvent *) {
    QPainter p(this);
    const ZuvoTheme &t = theme();
    if (_selected) p.fillRect(rect(), withOpacity(t.rule, 0.4));
    const int h = height();
    int x = 16;
    if (_selected) {
        const QPixmap check = iconPixmap(IconKind::check, 14, devicePixelRatioF());
        p.drawPixmap(x + 2, (h - 14) / 2, check);
    }
    x += 18 + 8;
    p.save();
    p.translate(x, (h - 16) / 2.0);
    paintLineIcon(p, _icon, 16);
    p.restore();
    x += 16 + 12;

    const int right = width() - 16;
    const int ageLeft = right - kAgeColumn;
    const QFont figures = t.font(TextRole::figures);
    const int sizeWidth = std::max(kSizeColumn, QFontMetrics(figures).horizontalAdvance(_size));
    const int sizeLeft = ageLeft - 20 - sizeWidth;

    const QFont body = t.font(TextRole::body);
    p.setFont(body);
    p.setPen(t.ink);
    const QRect nameRect(x, 0, std::max(0, sizeLeft - 16 - x), h);
    // Peer text, shown as every label shows it.
    p.drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               peerLine(_entry.name, QFontMetrics(body), nameRect.width()));

    p.setFont(figures);
    p.drawText(QRect(sizeLeft, 0, sizeWidth, h), Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine, _size);
    p.setFont(t.font(TextRole::small));
    p.setPen(t.muted);
    // A date is a little wider than the column: it reaches into the gap before it rather than being cut.
    p.drawText(QRect(ageLeft, 0, kAgeColumn, h),
               Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine | Qt::TextDontClip, _age);
}

} // namespace zuvo
