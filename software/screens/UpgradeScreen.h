#pragma once

#include "dfu/Diagnosis.h"
#include "screens/RuleOffer.h"
#include "screens/UpgradeAttempt.h"
#include "workflow/UpgradeMachine.h"
#include "workflow/UpgradeSteps.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>

class MainWindow;
class Announcer;
class DeviceWorker;
class QTimer;
namespace Settings {
struct Settings;
}

// A failure the window showed, for the summary and the report for support.
struct NotedFailure {
    QString what;
    QString cause;
};

// What the single-unit window shows during the workflow: the status line, the install button and the
// progress bar. It follows the machine's signals (through connect_upgrade_screen, which calls its slots)
// and the worker's (connected here, queued to the main thread in the order they were emitted), and the
// upgrade attempt, so that the unit's restart, its absence and a failed download are shown as such and
// not as an ordinary "no unit". Its parts: the attempt's own state (UpgradeAttempt), what a screen reader
// is told (Announcer) and the offer of the USB rule (RuleOffer). Main thread only.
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
    using Phase = UpgradeAttempt::Phase;
    using Task = UpgradeAttempt::Task;

    Phase phase() const;
    void setPhase(Phase next);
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

    // Has a screen reader say what the window now shows (Announcer).
    void announce(const QStringList& parts);
    // The status line as it is said.
    QString spokenStatus() const;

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

    QPointer<MainWindow> window_;
    QPointer<DeviceWorker> worker_;
    QPointer<UpgradeMachine> machine_;
    const Settings::Settings* settings_;
    QTimer* backTimer_;
    Announcer* announcer_;
    UpgradeAttempt* attempt_;
    RuleOffer* ruleOffer_;
    DFU::Cause lastDiagnosis_ = DFU::Cause::none;
    NotedFailure lastFailure_;
    bool doneShown_ = false;
    bool stopped_ = false;     // the finish keys stopped the machine
    bool workerEnded_ = false; // the worker's thread has ended and all its signals have arrived
    QString damagedFile_;
};
