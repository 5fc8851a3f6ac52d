#pragma once

#include <QTimer>
#include <QWidget>

namespace zuvo {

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

} // namespace zuvo
