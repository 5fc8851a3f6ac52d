#pragma once
#include "app/theme/text_label.h"
#include "app/theme/zuvo_theme.h"

#include <QTimer>

namespace zuvo {

// A short message floating over the bottom edge of a window: ink, white text of size 13, corner
// radius 2. It hides itself after a few seconds; a newer one takes its place.
class SnackBar : public TextLabel {
public:
    static constexpr int kShownMs = 4000;

    // Shows text over window (the top-level widget of any widget given).
    static SnackBar *show(QWidget *window, const QString &text);
    // The one shown over window, or none.
    static SnackBar *current(QWidget *window);
    // Takes down the one shown over window, if any.
    static void dismiss(QWidget *window);
    // The whole message; what is drawn may be cut in its middle.
    const QString &message() const { return _message; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    SnackBar(QWidget *window, const QString &text);
    void _place();

    QString _message;
    QTimer _hide;
};

} // namespace zuvo
