/*
 * Fills one column once, in the constructor: the name and tagline, numbered steps made by stepRow,
 * a hint for phones without the app, and a bottom row with the closing button. The checkbox in
 * that row is created hidden; offerStartAtLogin shows it and links it to the caller's callback.
 * Leaving goes through the Navigator given to the constructor, which is asked to remove this
 * page's route.
 */
#include "app/screens/onboarding_screen.h"
#include "app/theme/buttons.h"
#include "app/theme/hairline.h"
#include "app/theme/section_label.h"
#include "app/theme/text_label.h"
#include "app/theme/zuvo_theme.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace zuvo {

namespace {

// One numbered step: the number in a 36-pixel column, title and body beside it.
QWidget *stepRow(const QString &number, const QString &title, const QString &body, QWidget *parent) {
    auto *step = new QWidget(parent);
    auto *row = new QHBoxLayout(step);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto *n = new TextLabel(number, TextRole::small, step);
    // The row has no spacing, so this width alone decides where titles begin, and the steps line
    // up whatever their digits measure.
    n->setFixedWidth(36);
    n->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    n->setContentsMargins(0, 4, 0, 0);
    row->addWidget(n, 0, Qt::AlignTop);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(4);
    texts->addWidget(new TextLabel(title, TextRole::title, step));
    auto *b = new TextLabel(body, TextRole::mutedBody, step);
    b->setWordWrap(true);
    texts->addWidget(b);
    row->addLayout(texts, 1);
    return step;
}

} // namespace

OnboardingScreen::OnboardingScreen(Navigator &navigator, QWidget *parent) : Screen(parent) {
    setObjectName(QStringLiteral("onboardingScreen"));
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(80, 56, 80, 40);
    col->setSpacing(0);
    col->addWidget(new TextLabel(QStringLiteral("zuvo"), TextRole::wordmark, this));
    col->addSpacing(6);
    col->addWidget(
        new TextLabel(QStringLiteral("Send files between computers and Android."), TextRole::mutedBody, this));
    col->addSpacing(36);
    // body is a QString because the first one holds an arrow outside Latin-1; n and title are read
    // through QLatin1String below and must stay within it.
    const struct {
        const char *n, *title;
        QString body;
    } steps[] = {
        {"01", "Send",
         QStringLiteral("Drag a file onto the window, or right-click it in your file manager \u2192 Send with Zuvo.")},
        {"02", "Receive", QStringLiteral("Files land in ~/Downloads/Zuvo/. You confirm each one before it saves.")},
        {"03", "Private", QStringLiteral("Direct over your Wi-Fi. No cloud, no accounts, no telemetry.")},
    };
    // The gap goes between steps, so three steps get two gaps of 22; the first already has the 36
    // above it.
    bool first = true;
    for (const auto &s : steps) {
        if (!first) col->addSpacing(22);
        first = false;
        col->addWidget(stepRow(QLatin1String(s.n), QLatin1String(s.title), s.body, this));
    }
    // Takes the spare height, which keeps everything after it at the bottom of the page.
    col->addStretch(1);
    col->addWidget(new Hairline(0, this));
    col->addSpacing(18);
    col->addWidget(new SectionLabel(QStringLiteral("No phone app yet?"), this));
    col->addSpacing(6);
    col->addWidget(
        new TextLabel(QStringLiteral("Search \u201CORUN Zuvo\u201D on the Google Play Store."), TextRole::body, this));
    col->addSpacing(4);
    auto *browser = new TextLabel(
        QStringLiteral("Or use the phone\u2019s browser: choose \u201CPhone without Zuvo?\u201D under Nearby."),
        TextRole::mutedBody, this);
    browser->setObjectName(QStringLiteral("phoneBrowser"));
    browser->setWordWrap(true);
    col->addWidget(browser);
    col->addSpacing(20);
    auto *last = new QHBoxLayout;
    _startAtLogin =
        new QCheckBox(QStringLiteral("Start Zuvo at login, without its window, to receive files any time"), this);
    _startAtLogin->setObjectName(QStringLiteral("startAtLogin"));
    _startAtLogin->hide();
    last->addWidget(_startAtLogin, 1, Qt::AlignVCenter);
    auto *gotIt = makeButton(QStringLiteral("Got it"), ButtonKind::filled, this);
    gotIt->setObjectName(QStringLiteral("gotIt"));
    gotIt->setFixedSize(180, 44);
    last->addWidget(gotIt, 0, Qt::AlignRight);
    col->addLayout(last);
    // remove, not maybePop: willPop refuses here, so a polite pop would leave the page open.
    // navigator is captured by reference and must outlive this page.
    connect(gotIt, &QPushButton::clicked, this, [this, &navigator] { navigator.remove(this); });
}

// The box is ticked before the connection is made, so the starting value is not reported as a
// change.
void OnboardingScreen::offerStartAtLogin(bool checked, std::function<void(bool start)> changed) {
    _startAtLogin->setChecked(checked);
    _startAtLogin->show();
    connect(_startAtLogin, &QCheckBox::toggled, this, [this, changed = std::move(changed)](bool on) {
        // An empty callback is accepted: the box still shows and toggles, and nobody is told.
        if (!changed) return;
        changed(on);
    });
}

} // namespace zuvo
