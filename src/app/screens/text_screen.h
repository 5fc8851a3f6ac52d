#pragma once

#include "app/screens/navigator.h"

#include <QString>

#include <optional>

class QPlainTextEdit;

namespace zuvo {

// A text that came to this computer: "Text from SENDER", the text itself (selectable and
// scrollable, shown as displayLines shows peer text) and Copy, which puts the text on the
// clipboard exactly as it came. A text that is one http or https link (singleWebLink) also
// shows that link whole and Open, which hands it to the browser; nothing opens by itself.
class TextScreen : public Screen {
    Q_OBJECT
public:
    TextScreen(Navigator &navigator, QString from, QString text, QWidget *parent = nullptr);

    const QString &from() const { return _from; }
    const QString &text() const { return _text; }
    // The link Open opens; none when there is no Open.
    const std::optional<QString> &link() const { return _link; }

private:
    QString _from;
    QString _text;
    std::optional<QString> _link;
};

// A read-only, selectable, scrollable view of a peer's text, as displayLines shows it.
QPlainTextEdit *peerTextView(const QString &text, QWidget *parent);

} // namespace zuvo
