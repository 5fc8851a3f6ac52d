#pragma once

#include <QCommandLineParser>
#include <QObject>
#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdio>
#include <functional>

namespace zuvo::cli {

// Exit codes shared by every command.
enum Exit : int {
    kCompleted = 0,
    kFailed = 1,
    kUsage = 2,
    kRejected = 3,
    kCancelled = 4,
};

// One line to stdout, flushed at once (tests and scripts read it as it comes).
void out(const QString &line);
// Many lines to standard output in one write.
void out(const QStringList &lines);
// One line to stderr.
void err(const QString &line);

// A live progress line (its label made printable) on a terminal; plain lines, at most one per second and one per
// file change, otherwise.
class ProgressLine {
public:
    explicit ProgressLine(FILE *stream = stderr);
    ~ProgressLine();
    void update(const QString &label, qint64 done, qint64 total);
    // Ends a live line so later output starts on a fresh line.
    void finish();

private:
    FILE *_stream;
    bool _terminal;
    bool _live = false;
    QString _lastLabel;
    std::chrono::steady_clock::time_point _start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point _lastPrint{};
    qint64 _startBytes = -1;
};

// Turns SIGINT and SIGTERM into a Qt signal on the event loop.
class InterruptWatcher : public QObject {
    Q_OBJECT
public:
    explicit InterruptWatcher(QObject *parent = nullptr);
    int count() const { return _count; }
signals:
    void interrupted(int count);

private:
    int _count = 0;
};

bool stdinIsTerminal();

// Parses a command's arguments (the command name first): --help prints the help and exits 0;
// an unknown option or a missing value is printed and yields false (a usage error, exit 2).
bool parseArguments(QCommandLineParser &parser, const QStringList &args);

} // namespace zuvo::cli
