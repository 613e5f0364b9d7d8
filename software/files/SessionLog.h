#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

// The run's log kept in memory, whether or not the log window shows it, so that a report for support
// can carry it. Bounded: the first lines (start-up says what the program runs on) and the latest ones
// are kept, the middle of a very long run is counted and left out. Any thread.
namespace SessionLog {

// Keeps one message as the log window shows it ("Debug: ...", "Warning: ...", info as its text alone).
void add(QtMsgType type, const QString& text);

// The kept lines, with a line saying how many were left out where the middle was dropped.
QStringList lines();

// Bounds, in lines; each line is also cut to a few thousand characters. Tests lower them.
extern int head_lines;
extern int tail_lines;

// Forgets everything (tests).
void clear();

} // namespace SessionLog
