/*
 * Turns chosen items into the list of files to send, with a page to cancel from when reading
 * folders takes a while. listChosen() hands listForSending() to startOffLoop() and awaits its end.
 * Worker and page meet in a shared Progress, whose atomics carry the count one way and the stop
 * request the other. ListingScreen polls that count on a timer and sets stop in its destructor.
 */
#include "app/screens/listing_screen.h"

#include "app/theme/buttons.h"
#include "app/theme/snack_bar.h"
#include "app/theme/spinner.h"
#include "app/theme/text_label.h"
#include "app/theme/top_bar.h"
#include "app/text/display_text.h"
#include "protocol/off_loop.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace zuvo {

namespace {

// Listing that ends sooner shows no page at all.
constexpr int kPageAfterMs = 150;
// The page polls at this pace, so the label is refreshed about ten times a second however fast
// files are found.
constexpr int kRefreshMs = 100;

} // namespace

QString ListingScreen::countText(qsizetype found) {
    // %L1 groups digits by locale: 1234 reads "1,234" in an English one.
    return found == 1 ? QStringLiteral("1 file found") : QStringLiteral("%L1 files found").arg(found);
}

ListingScreen::ListingScreen(Navigator &navigator, const QString &what, std::shared_ptr<Progress> progress,
                             QWidget *parent)
    : Screen(parent), _navigator(navigator), _progress(std::move(progress)) {
    setObjectName(QStringLiteral("listingScreen"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto *bar = new TopBar(QStringLiteral("Getting files ready"), true, this);
    connect(bar, &TopBar::backRequested, this, [this] { _navigator.maybePop(); });
    outer->addWidget(bar);

    auto *col = new QVBoxLayout;
    col->setContentsMargins(32, 24, 32, 24);
    col->setSpacing(0);
    auto *row = new QHBoxLayout;
    row->setSpacing(14);
    row->addWidget(new Spinner(20, 2.0, this), 0, Qt::AlignVCenter);
    auto *title = oneLine(QStringLiteral("Reading ") + what + QStringLiteral("…"), TextRole::title, this);
    title->setObjectName(QStringLiteral("what"));
    row->addWidget(title, 1);
    col->addLayout(row);
    col->addSpacing(8);
    _count = new TextLabel(countText(0), TextRole::figures, this);
    _count->setObjectName(QStringLiteral("found"));
    col->addWidget(_count);
    col->addSpacing(24);
    auto *cancel = makeButton(QStringLiteral("Cancel"), ButtonKind::outlined, this);
    cancel->setObjectName(QStringLiteral("cancel"));
    // Nothing is stopped here directly: maybePop() takes the page off, and its later destruction
    // sets stop.
    connect(cancel, &QPushButton::clicked, this, [this] { _navigator.maybePop(); });
    col->addWidget(cancel, 0, Qt::AlignLeft);
    col->addStretch(1);
    outer->addLayout(col, 1);

    _tick.setInterval(kRefreshMs);
    connect(&_tick, &QTimer::timeout, this, [this] { _refresh(); });
    _tick.start();
    _refresh();
}

ListingScreen::~ListingScreen() { _progress->stop = true; }

void ListingScreen::_refresh() { _count->setFullText(countText(_progress->found.load())); }

QCoro::Task<std::optional<std::vector<OutboundFile>>> listChosen(Navigator &navigator,
                                                                 std::vector<OutboundFile> chosen) {
    // Without a folder there is nothing to list, so the items go back unchanged, with no worker
    // and no page.
    if (!anyFolder(chosen)) co_return std::move(chosen);
    auto progress = std::make_shared<ListingScreen::Progress>();
    auto listing = std::make_shared<SendListing>();
    // Built before chosen is moved into the worker below; afterwards the names would be gone.
    const QString what =
        chosen.size() == 1 ? displayText(chosen.front().name) : QStringLiteral("%L1 items").arg(chosen.size());
    // The worker shares ownership of progress and listing, so both outlive this coroutine if it
    // goes first. Returning false from the callback asks the listing to stop.
    std::function<void()> work = [progress, listing, chosen = std::move(chosen)] {
        *listing = listForSending(chosen, [&progress](qsizetype found) {
            progress->found = found;
            return !progress->stop.load();
        });
    };
    OneShot<std::exception_ptr> done = startOffLoop(std::move(work));

    // The navigator can be destroyed while the coroutine waits, so it is reached through a guarded
    // pointer from here on.
    QPointer<Navigator> nav(&navigator);
    QPointer<ListingScreen> page;
    QTimer later;
    later.setSingleShot(true);
    // The lambda borrows locals by reference. That holds because the timer lives in the same
    // coroutine frame and is destroyed before page, progress and nav.
    QObject::connect(&later, &QTimer::timeout, &navigator, [&] {
        if (!nav || !nav->isReady() || progress->stop) return;
        page = new ListingScreen(*nav, what, progress);
        nav->push(page);
    });
    later.start(kPageAfterMs);
    // The worker writes listing without a lock, so its contents are read only after this wait.
    const std::exception_ptr failed = co_await done;
    later.stop();
    // Read before the page is removed: its destructor sets stop as well, and a finished listing
    // must not pass for a cancelled one.
    const bool cancelled = progress->stop.load() || listing->stopped;
    if (page && nav) nav->remove(page);
    if (!nav || cancelled) co_return std::nullopt;
    QString problem = listing->problem;
    // An exception overrides whatever problem the listing had noted.
    if (failed) problem = QStringLiteral("The folder could not be read.");
    if (problem.isEmpty() && listing->files.empty())
        problem = QStringLiteral("Nothing to send: the folder has no files.");
    if (!problem.isEmpty()) {
        if (nav->window()) SnackBar::show(nav->window(), problem);
        co_return std::nullopt;
    }
    // Skipped entries don't hold up the send; the notice appears and the remaining files are still
    // returned.
    if (listing->skipped > 0 && nav->window())
        SnackBar::show(nav->window(),
                       listing->skipped == 1
                           ? QStringLiteral("1 link or special file was left out.")
                           : QStringLiteral("%L1 links or special files were left out.").arg(listing->skipped));
    co_return std::move(listing->files);
}

} // namespace zuvo
