#pragma once

#include <functional>

#include "app/screens/navigator.h"

class QCheckBox;

namespace zuvo {

// The static page that explains the app; "Got it" pops its route.
class OnboardingScreen : public Screen {
    Q_OBJECT
public:
    explicit OnboardingScreen(Navigator &navigator, QWidget *parent = nullptr);
    // Only its own button closes it.
    bool willPop() override { return false; }
    // Shows "Start Zuvo at login" ticked as checked; changed is told each change.
    void offerStartAtLogin(bool checked, std::function<void(bool start)> changed);

private:
    QCheckBox *_startAtLogin = nullptr;
};

} // namespace zuvo
