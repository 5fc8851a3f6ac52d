#pragma once

#include "app/theme/zuvo_theme.h"

#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <functional>

class QPainter;

namespace zuvo {

// The horizontal rule: 1 pixel in the rule colour, inset from the left by indent.
class Hairline : public QWidget {
public:
    explicit Hairline(qreal indent = 0, QWidget *parent = nullptr);
    qreal indent() const { return _indent; }
    QSize sizeHint() const override { return {0, 1}; }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    qreal _indent;
};

// An upper-cased label in the section-label style.
class SectionLabel : public QLabel {
public:
    explicit SectionLabel(const QString &text, QWidget *parent = nullptr);
};

// Plain text in one text role. With maxLines set, the text may come from a peer: it is shown
// through displayText (control and bidirectional characters escaped), cut with an ellipsis to
// fit that many lines of the width it is given, and never asks for more width than it has.
class TextLabel : public QLabel {
public:
    TextLabel(const QString &text, TextRole role, QWidget *parent = nullptr, int maxLines = 0);

    void setFullText(const QString &text);
    const QString &fullText() const { return _full; }
    void setTone(const char *tone);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void _fit();

    QString _full;
    int _maxLines;
};

// A text in one role with no width of its own: for peer text that must never widen the window.
inline TextLabel *oneLine(const QString &text, TextRole role, QWidget *parent = nullptr) {
    return new TextLabel(text, role, parent, 1);
}

enum class ButtonKind { filled, outlined, text };
QPushButton *makeButton(const QString &text, ButtonKind kind, QWidget *parent = nullptr);

// Linear progress: ink on a rule-coloured track, 2 pixels high; indeterminate while value < 0.
class LinearProgress : public QWidget {
public:
    explicit LinearProgress(QWidget *parent = nullptr);
    // fraction in 0..1, or a negative value for "no value".
    void setValue(double fraction);
    double value() const { return _value; }
    bool isIndeterminate() const { return _value < 0; }
    QSize sizeHint() const override { return {100, 2}; }

protected:
    void paintEvent(QPaintEvent *) override;
    void showEvent(QShowEvent *) override;
    void hideEvent(QHideEvent *) override;

private:
    void _syncTimer();
    double _value = 0;
    int _phase = 45; // a still frame shows the moving bar
    QTimer _tick;
};

// A small spinning progress mark; it animates only while shown.
class Spinner : public QWidget {
public:
    Spinner(int size, qreal stroke, QWidget *parent = nullptr);
    QSize sizeHint() const override { return {_size, _size}; }

protected:
    void paintEvent(QPaintEvent *) override;
    void showEvent(QShowEvent *) override;
    void hideEvent(QHideEvent *) override;

private:
    int _size;
    qreal _stroke;
    int _angle = 0;
    QTimer _tick;
};

// Line icons drawn in ink.
enum class IconKind { laptop, smartphone, help, check, back };
class Icon : public QWidget {
public:
    Icon(IconKind kind, int size = 18, QWidget *parent = nullptr);
    IconKind kind() const { return _kind; }
    QSize sizeHint() const override { return {_size, _size}; }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    IconKind _kind;
    int _size;
};
// Sets up p to draw a line icon of the given size in ink; returns the unit of its 18-unit grid.
qreal beginLineIcon(QPainter &p, qreal size);

// A row that acts on a left click inside it, or on Space or Return when focused.
class ClickableRow : public QWidget {
public:
    explicit ClickableRow(std::function<void()> onClick, QWidget *parent = nullptr);

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    std::function<void()> _onClick;
};

// Laptop for a desktop platform word ("macos", "linux", "windows"), smartphone for the rest.
IconKind platformIcon(const QString &platform);
QPixmap iconPixmap(IconKind kind, int size, qreal dpr = 1.0);

// The flat top bar of a page: an optional back control and a left-aligned title.
class TopBar : public QWidget {
    Q_OBJECT
public:
    TopBar(const QString &title, bool back, QWidget *parent = nullptr);

signals:
    void backRequested();
};

} // namespace zuvo
