#pragma once

#include <QLabel>

namespace zuvo {

// An upper-cased label in the section-label style.
class SectionLabel : public QLabel {
public:
    explicit SectionLabel(const QString &text, QWidget *parent = nullptr);
};

} // namespace zuvo
