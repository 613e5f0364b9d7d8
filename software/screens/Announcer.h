#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

class MainWindow;
class QTimer;
namespace Settings {
struct Settings;
}

// Has a screen reader say what the single-unit window shows. Texts given in one go (the several
// reactions to one step of the machine) are said once, the last ones, when the window has settled; while
// the writing is followed, every quarter of the bar. Main thread only.
class Announcer : public QObject {
    Q_OBJECT

public:
    Announcer(MainWindow* window, const Settings::Settings* settings, QObject* parent = nullptr);

    void announce(const QStringList& parts);
    // The next announcement ends with the offer of the upgrade, where the window still offers it then:
    // the machine offers the upgrade before it has the status line say which unit it is.
    void offerNext();
    // Follows the writing on the bar, or no longer; a new writing starts from its first quarter.
    void followWriting(bool on);
    void newWriting();
    // The status line as it is said.
    QString spokenStatus() const;

private:
    void announceNow();
    void barMoved(int value);

    QPointer<MainWindow> window_;
    const Settings::Settings* settings_;
    QTimer* timer_;
    QStringList pending_;
    bool offerPending_ = false;
    QString last_;
    bool following_ = false;
    int lastMilestone_ = 0; // the last quarter of the writing that was said
};
