// A folder of many files handed to the desktop app, as a drop or a share hands it: the time
// until the send screen is up, and whether the listing page showed its count meanwhile.
//   listing_bench [--files N] [--runs N] [--dir TMPFS_DIR]
// Run it inside a network namespace with only loopback (bench/folder_bench.sh does).
#include "app/screens/listing_screen.h"
#include "app/theme/text_label.h"
#include "app/theme/zuvo_theme.h"
#include "app/zuvo_app.h"
#include "bench_common.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

using namespace zuvo;

namespace {

// N small files in 100 sub-folders, made with plain system calls.
void makeFolder(const QString &top, int files) {
    for (int i = 0; i < files; ++i) {
        const QString folder = top + QStringLiteral("/part %1").arg(i % 100);
        if (i < 100) QDir().mkpath(folder);
        const QByteArray path = QFile::encodeName(folder + QStringLiteral("/file-%1.txt").arg(i));
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, "x", 1) != 1) std::exit(1);
        ::close(fd);
    }
}

} // namespace

int main(int argc, char **argv) {
    QTemporaryDir home;
    bench::useTemporaryHome(home.path());
    QApplication qapp(argc, argv);
    ZuvoTheme::light().apply(qapp);

    int files = 100'000, runs = 5;
    QString base = QStringLiteral("/dev/shm");
    const QStringList args = qapp.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--files")
            files = args[i + 1].toInt();
        else if (args[i] == "--runs")
            runs = args[i + 1].toInt();
        else if (args[i] == "--dir")
            base = args[i + 1];
    }
    QTemporaryDir work(base + QStringLiteral("/zuvo-listing-bench.XXXXXX"));
    const QString top = work.filePath(QStringLiteral("Camera roll"));
    makeFolder(top, files);

    QSettings store(home.filePath("prefs.ini"), QSettings::IniFormat);
    SettingsService settings(&store);
    settings.setOnboardingSeen();
    IdentityService identity = IdentityService::initializeIn(home.filePath("id"), "Bench");
    AppEnvironment env;
    env.receiverPort = 0;
    env.downloadsDir = home.filePath("Downloads");
    env.scan = [](const LocalIdentity &, OneShot<>) -> QCoro::Task<std::vector<ProbedPeer>> { co_return {}; };
    env.notifications = false;
    env.statusIcon = false;
    ZuvoApp app(settings, identity, std::move(env));
    app.show();
    QCoreApplication::processEvents();

    std::vector<double> seconds;
    int pageShown = 0, countsSeen = 0;
    for (int r = 0; r < runs; ++r) {
        app.backToHome();
        QCoreApplication::processEvents();
        QElapsedTimer clock;
        clock.start();
        QString lastCount;
        bool page = false;
        app.sendPaths({top});
        // Until the send screen is the top route; the listing page's count is read as it changes.
        while (app.navigator().top()->objectName() != QLatin1String("sendScreen")) {
            if (clock.elapsed() > 60'000) {
                std::fprintf(stderr, "listing_bench: no send screen after 60 s\n");
                return 1;
            }
            QWidget *shown = app.navigator().top();
            if (shown->objectName() == QLatin1String("listingScreen")) {
                page = true;
                if (auto *found = shown->findChild<TextLabel *>(QStringLiteral("found"));
                    found && found->fullText() != lastCount) {
                    lastCount = found->fullText();
                    ++countsSeen;
                }
            }
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
        }
        seconds.push_back(clock.nsecsElapsed() / 1e9);
        pageShown += page;
        std::printf("run %d: %.3f s to the send screen%s\n", r + 1, seconds.back(),
                    page ? qPrintable(QStringLiteral(", listing page shown (last count read: ") + lastCount + ")")
                         : "");
    }
    std::printf("listing %d files: median %.3f s, best %.3f s (target under 1 s); listing page shown in %d of %d runs, "
                "%d counts read\n",
                files, bench::median(seconds), *std::min_element(seconds.begin(), seconds.end()), pageShown, runs,
                countsSeen);
    return 0;
}
