#pragma once

#include "dfu/Diagnosis.h"
#include "workflow/UpgradeMachine.h"
#include "workflow/UpgradeSteps.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>

class MainWindow;
class DeviceWorker;
class QTimer;
namespace Settings {
struct Settings;
}

// The USB rule's installation as the window offers it while access is denied. The desktop system's
// room does the work; start-up hands it in.
struct RuleInstaller {
    enum class Outcome { installed, dismissed, failed };
    // What a user runs as root to install the rule.
    std::function<QString()> command;
    // Whether the window can install it (an authentication agent's program is there).
    std::function<bool()> available;
    // Starts the installation as a child of `owner`; `done` is called once, on `owner`'s thread, with how
    // it ended and, when it failed, the words that say why. False when it could not start (then `done` is
    // never called).
    std::function<bool(QObject* owner, std::function<void(Outcome, const QString& words)> done)> start;
};

// A failure the window showed, for the summary and the report for support.
struct NotedFailure {
    QString what;
    QString cause;
};

// What the window shows during the workflow: the status line, the install button and the progress bar.
// It follows the machine's signals (through add_connections, which calls its slots) and the worker's
// (connected here, queued to the main thread in the order they were emitted), and remembers whether an
// upgrade is under way, so that the unit's restart, its absence and a failed download are shown as such
// and not as an ordinary "no unit". Main thread only.
class UpgradeScreen : public QObject {
    Q_OBJECT

public:
    UpgradeScreen(MainWindow* window, DeviceWorker* worker, UpgradeMachine* machine,
                  const Settings::Settings* settings, RuleInstaller ruleInstaller, QObject* parent = nullptr);

    // The last failure the window showed (empty when none was).
    const NotedFailure& lastFailure() const { return lastFailure_; }

    // How long a unit may stay away after its upgrade before the window says it has not come back (ms).
    int back_limit_ms = UpgradeSteps::back_limit_ms;
    // Whether the program is ending once a running download is written (it has said so already).
    std::function<bool()> programEnding;

public slots:
    // The machine's reactions.
    void offerUpgrade();        // upgradeOffered
    void unitConnected();       // unitConnected (noUnit left)
    void showRevision();        // differingRevisionFound
    void noUnit();              // upgradeWithheld (noUnit entered, or blankOtp outside a service build)
    void downloadRequested();   // downloadRequested
    void verifying();           // verificationStarted
    void verified();            // unitVerified
    void verificationDiffers(); // verificationFailed
    void otherProduct();        // otherProductFound
    void workflowStopped();     // the machine stopped by the finish keys
    // A carried file is not as it was built (found at start or by the worker): from now on the window
    // says the program is damaged and offers nothing.
    void programDamaged(const QString& file);

public:
    // Asked on the install button's click before the machine is told: true when the upgrade may start.
    // Installing firmware older than the unit's needs the user's confirmation, which this asks for.
    bool confirmInstall();

signals:
    // From the click until the verdict or the failure: the system must not sleep meanwhile.
    void upgradeUnderWay(bool underWay);
    // The status line's link to a report for support was clicked.
    void reportRequested();

private:
    enum class Phase {
        idle,       // no upgrade under way
        requested,  // clicked; the worker has not started writing yet
        writing,    // the tool writes the image
        restarting, // written; the unit restarts and is expected back
        failed,     // the download failed; shown until the user clicks again
        judging,    // back after its upgrade; read again, its verdict not yet given
    };
    enum class Task { none, download, upload };

    void setPhase(Phase next);
    void setNotBack(bool value);
    void progress(int phase, int percent);
    void downloadFailed(const DFU::Reason& reason);
    void downloaded();
    void diagnosis(DFU::Cause cause);
    void notBackExpired();
    void workerStartsOver();
    // The failure no longer stands (its unit is gone, or another took its place): its bar goes.
    void dropFailure();
    // The final screen once the workflow has stopped and the worker has ended.
    void showStopped();
    void linkActivated(const QString& link);
    void installRule();
    void showAccessDenied();

    // Has a screen reader say what the window now shows. Texts given in one go (the several reactions to
    // one step of the machine) are said once, the last one, when the window has settled.
    void announce(const QStringList& parts);
    void announceNow();
    // The status line as it is said.
    QString spokenStatus() const;
    void barMoved(int value);

    bool machineIn(UpgradeMachine::Stage stage) const;
    // A window text by its record id.
    QString text(const char* id) const;
    // A failure's reason in the user's language where it is one of the program's own.
    QString reasonText(const DFU::Reason& reason) const;
    void noteFailure(const QString& what, const QString& cause = QString());
    // A failure's status line comes with the link to a report for support.
    void show(const char* id, const QStringList& values = {}, bool failure = false);
    void showRevisionText(bool failure = false);
    // The judged unit's product name; never empty.
    QString unitName() const;
    // The status line while no unit is judged: what stands in the way, else the upgrade's phase.
    void showNoUnitStatus();

    QPointer<MainWindow> window;
    QPointer<DeviceWorker> worker;
    QPointer<UpgradeMachine> machine;
    const Settings::Settings* settings;
    QTimer* backTimer;
    QTimer* announceTimer;
    QStringList pendingAnnouncement;
    bool offerPending = false; // the next announcement ends with the offer
    QString lastAnnouncement;
    int lastMilestone = 0; // the last quarter of the writing that was announced

    Phase phase = Phase::idle;
    Task task = Task::none;
    bool notBack = false;
    bool toolReports = false; // the tool has printed a percentage
    bool underWay = false;
    DFU::Reason failure;
    DFU::Cause lastDiagnosis = DFU::Cause::none;
    NotedFailure lastFailure_;
    // A failure stays with its unit: it is dropped once that unit has been judged again and left, or
    // once the worker, having started over after the failed download, finds no unit again.
    bool failedUnitJudged = false;
    QString attemptSerial; // the unit of the last upgrade started
    QString failedSerial;  // the unit whose download failed
    int startsSinceFailure = 0;
    bool doneShown = false;
    bool stopped = false;     // the finish keys stopped the machine
    bool workerEnded = false; // the worker's thread has ended and all its signals have arrived
    // The USB rule's installation through pkexec, while access is denied.
    enum class Rule { offered, installing, installed, dismissed, failed };
    RuleInstaller ruleInstaller;
    Rule rule = Rule::offered;
    QString ruleWords;
    QString damagedFile;
};
