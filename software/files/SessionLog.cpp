/*
 * Keeps the run's log in one process-wide store guarded by a mutex: add() fills a fixed head list
 * first, then a deque of the latest lines bounded both in count and in characters, counting every
 * line it drops. lines() joins head, a drop marker and tail in that order, and clear() resets all
 * four parts.
 */
#include "files/SessionLog.h"

#include <QMutex>
#include <QMutexLocker>

#include <deque>

namespace SessionLog {

int head_lines = 2000;
int tail_lines = 20000;

namespace {

// Longer lines are cut: a 5000-character line keeps its first 4000 characters plus " [... 1000
// characters left out]".
constexpr int max_line_chars = 4000;
// About 8 MB of text at most for the latest lines, whatever their length.
constexpr qint64 max_tail_chars = 4000000;

struct Store {
    QMutex mutex;
    QStringList head;
    std::deque<QString> tail;
    qint64 tail_chars = 0;
    qint64 dropped = 0;
};

Store& store() {
    static Store s;
    return s;
}

QString prefixed(QtMsgType type, const QString& text) {
    switch (type) {
    case QtDebugMsg:
        return QStringLiteral("Debug: ") + text;
    case QtInfoMsg:
        return text;
    case QtWarningMsg:
        return QStringLiteral("Warning: ") + text;
    case QtCriticalMsg:
        return QStringLiteral("CRITICAL: ") + text;
    case QtFatalMsg:
        return QStringLiteral("FATAL: ") + text;
    }
    return text;
}

} // namespace

void add(QtMsgType type, const QString& text) {
    QString line = prefixed(type, text);
    if (line.size() > max_line_chars)
        line = line.left(max_line_chars) +
               QStringLiteral(" [... %1 characters left out]").arg(line.size() - max_line_chars);
    Store& s = store();
    QMutexLocker lock(&s.mutex);
    // Once the head holds head_lines lines it no longer changes; every later line goes to the
    // tail.
    if (s.head.size() < head_lines) {
        s.head.append(line);
        return;
    }
    s.tail_chars += line.size();
    s.tail.push_back(line);
    // Drops the oldest tail lines until both bounds hold again, so with tail_lines at 20000 the
    // 20001st tail line pushes out the first one.
    while (!s.tail.empty() && (int(s.tail.size()) > tail_lines || s.tail_chars > max_tail_chars)) {
        s.tail_chars -= s.tail.front().size();
        s.tail.pop_front();
        ++s.dropped;
    }
}

QStringList lines() {
    Store& s = store();
    QMutexLocker lock(&s.mutex);
    QStringList all = s.head;
    if (s.dropped > 0)
        all.append(QStringLiteral("[... %1 lines left out ...]").arg(s.dropped));
    for (const QString& line : s.tail)
        all.append(line);
    return all;
}

void clear() {
    Store& s = store();
    QMutexLocker lock(&s.mutex);
    s.head.clear();
    s.tail.clear();
    s.tail_chars = 0;
    s.dropped = 0;
}

} // namespace SessionLog
