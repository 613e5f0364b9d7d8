#include "screens/Announcer.h"

#include "ui/MainWindow.h"
#include "ui/Settings.h"

#include <QLabel>
#include <QTimer>

namespace {

// Long enough for the reactions to one step of the machine to be over, short enough not to be noticed.
constexpr int settle_ms = 150;
// The writing is announced every quarter: often enough to know it goes on, seldom enough to listen to.
constexpr int progress_step = 25;

} // namespace

Announcer::Announcer(MainWindow* window, const Settings::Settings* settings, QObject* parent)
    : QObject(parent), window_(window), settings_(settings), timer_(new QTimer(this)) {
    timer_->setSingleShot(true);
    timer_->setInterval(settle_ms);
    connect(timer_, &QTimer::timeout, this, &Announcer::announceNow);
    connect(window->progressBar, &QProgressBar::valueChanged, this, &Announcer::barMoved);
}

void Announcer::announce(const QStringList& parts) {
    pending_ = parts;
    timer_->start();
}

void Announcer::offerNext() {
    offerPending_ = true;
}

void Announcer::followWriting(bool on) {
    following_ = on;
}

void Announcer::newWriting() {
    lastMilestone_ = 0;
}

void Announcer::announceNow() {
    QStringList parts = pending_;
    if (offerPending_ && window_ && window_->downloadMode && !window_->verificationFailedShown)
        parts << Settings::fill_text(settings_->gui.text(QStringLiteral("announce_offered")),
                                     {settings_->desired_FW_revision});
    offerPending_ = false;
    QStringList sentences;
    for (QString part : parts) {
        part = part.trimmed();
        if (part.isEmpty())
            continue;
        // A caption ends without a full stop; the listener should hear where it ends.
        if (part.back().isLetterOrNumber())
            part += QLatin1Char('.');
        sentences << part;
    }
    const QString spoken = sentences.join(QLatin1Char(' '));
    if (!window_ || spoken.isEmpty() || spoken == last_)
        return;
    last_ = spoken;
    window_->announce(spoken);
}

QString Announcer::spokenStatus() const {
    return window_ && window_->statusLabel ? window_->statusLabel->accessibleName() : QString();
}

void Announcer::barMoved(int value) {
    if (!following_)
        return;
    const int milestone = value / progress_step * progress_step;
    if (milestone <= lastMilestone_ || milestone <= 0 || milestone >= 100)
        return;
    lastMilestone_ = milestone;
    announce({Settings::fill_text(settings_->gui.text(QStringLiteral("announce_progress")),
                                  {QString::number(milestone)})});
}
