#pragma once

#include "app/screens/navigator.h"

#include <QString>

class QPlainTextEdit;

namespace zuvo {

// A text that came to this computer: "Text from SENDER", the text itself (selectable and
// scrollable, shown as displayLines shows peer text) and Copy, which puts the text on the
// clipboard exactly as it came.
class TextScreen : public Screen {
    Q_OBJECT
public:
    TextScreen(Navigator &navigator, QString from, QString text, QWidget *parent = nullptr);

    const QString &from() const { return _from; }
    const QString &text() const { return _text; }

private:
    QString _from;
    QString _text;
};

// A read-only, selectable, scrollable view of a peer's text, as displayLines shows it.
QPlainTextEdit *peerTextView(const QString &text, QWidget *parent);

} // namespace zuvo
