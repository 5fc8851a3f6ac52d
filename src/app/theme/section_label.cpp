/*
 * Builds a muted plain-text label; upper-casing happens only at construction, so a later setText
 * shows its text unchanged.
 */
#include "app/theme/section_label.h"

#include "app/theme/zuvo_theme.h"

namespace zuvo {

SectionLabel::SectionLabel(const QString &text, QWidget *parent) : QLabel(text.toUpper(), parent) {
    setTextFormat(Qt::PlainText);
    setFont(theme().font(TextRole::sectionLabel));
    setProperty("tone", "muted");
}

} // namespace zuvo
