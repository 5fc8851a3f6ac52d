#pragma once

#include "app/navigator.h"

namespace zuvo {

// The static page that explains the app; "Got it" pops its route.
class OnboardingScreen : public Screen {
    Q_OBJECT
public:
    explicit OnboardingScreen(Navigator &navigator, QWidget *parent = nullptr);
    // Only its own button closes it.
    bool willPop() override { return false; }
};

} // namespace zuvo
