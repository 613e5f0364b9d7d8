/*
 * Drives a progress bar in one of two ways: by the clock, where a timer maps the elapsed time onto
 * the 0 to 100 range, or by values that the work reports. startAutoProgress(format, duration)
 * resets the bar and stores the caption and duration, then its no-argument overload works out the
 * steps and the tick interval and starts both the timer and the clock. On each tick, increase sets
 * the bar in proportion to the elapsed time; once the duration has passed it stops the timer,
 * fills the bar and emits finished. showProgress stops any fill that is running.
 */
#include "ui/ProgressBar.h"

#include <QtGlobal>

ProgressBar::ProgressBar(QWidget* parent) : QProgressBar(parent), timer(new QTimer(this)) {
    setup_GUI();
    connect(timer, &QTimer::timeout, this, &ProgressBar::increase);
}

void ProgressBar::setup_GUI() {
    setRange(0, 100);
    setStyleSheet(QStringLiteral("\n"
                                 "QProgressBar {\n"
                                 "    border: 2px solid grey;\n"
                                 "    border-radius: 5px;\n"
                                 "    text-align: center;\n"
                                 "}\n"
                                 "\n"
                                 "QProgressBar::chunk {\n"
                                 "    background-color: rgba(160,240,140,100%);\n"
                                 "    width: 5px;\n"
                                 "}\n"));
}

void ProgressBar::startAutoProgress(QString format, double duration) {
    timer->stop();
    setValue(minimum());
    setFormat(format);
    if (duration >= 0) {
        // For example, 0.5 s gives 500 ms. Anything under 2 ms becomes 1, so the division in
        // increase never divides by zero.
        const int ms = int(duration * 1000);
        durationMs = ms < 2 ? 1 : ms;
    }
    startAutoProgress();
}

void ProgressBar::startAutoProgress() {
    steps = maximum() - minimum();
    if (steps < 2)
        steps = 1;
    // With 100 steps, 10000 ms gives a tick every 100 ms; 1000 ms would give 10 ms, which is
    // raised to minInterval (50).
    const int interval = qMax(durationMs / steps, minInterval);
    setValue(minimum());
    timer->setInterval(interval);
    timer->start();
    clock.start();
    show();
}

void ProgressBar::increase() {
    // The value counts from zero rather than from minimum(); this matches the range of 0 to 100
    // that setup_GUI sets. For example, 2500 of 10000 ms over 100 steps gives 25.
    setValue(int(steps * (double(clock.elapsed()) / durationMs)));
    if (clock.elapsed() > durationMs) {
        timer->stop();
        setValue(maximum());
        emit finished();
    }
}

void ProgressBar::setFormat(const QString& format) {
    QProgressBar::setFormat(format);
    setAccessibleName(format.isEmpty() ? accessibleDescription() : format);
}

void ProgressBar::showProgress(const QString& format, int value) {
    timer->stop();
    setFormat(format);
    setValue(qBound(minimum(), value, maximum()));
    show();
}
