#pragma once

#include "workflow/DeviceWorker.h"
#include "workflow/Judgement.h"

#include <QSignalTransition>
#include <QState>
#include <QStateMachine>
#include <QString>

#include <functional>
#include <map>

// A signal transition that is taken only when its guard agrees.
class GuardedTransition : public QSignalTransition {
    Q_OBJECT

public:
    using Guard = std::function<bool()>;

    GuardedTransition(const QObject* sender, const char* signal, Guard guard);

protected:
    bool eventTest(QEvent* event) override;

private:
    Guard guard_;
};

// The worker's events as the machine sees them. The machine connects a state's transitions only while
// that state is active, so a worker event that was queued before the machine caught up would be lost;
// this relay lives on the main thread and is connected for good, so every event arrives in order and
// meets the state that is active by then.
class WorkerRelay : public QObject {
    Q_OBJECT

public:
    WorkerRelay(DeviceWorker* worker, QObject* parent);

signals:
    void noUnitFound();
    void unitFound();
    void readBackMismatched();
    void readBackMatched();
};

// Judges a newly read unit against the desired firmware, offers or withholds the upgrade and hands the
// worker its commands. Runs on the main thread; never touches a widget.
class UpgradeMachine : public QStateMachine {
    Q_OBJECT

public:
    // The log names the stages by their codes and descriptions (the states' object names).
    enum class Stage {
        stopped,         // the machine does not run
        noUnit,          // B1: no unit read
        offered,         // B2: the desired product with another revision: the upgrade is offered
        writing,         // B3: the worker writes the image
        verifying,       // B4: the unit's flash is read back and compared with the image
        verified,        // B6: the unit holds the carried firmware
        readBackDiffers, // B7: its flash differs from the image: the upgrade is offered again
        otherProduct,    // B8: another product: never written
        blankOtp,        // B9: a unit never programmed: offered in a service build only
    };
    Q_ENUM(Stage)
    // "B1" … "B9"; empty for stopped.
    static QString stageCode(Stage stage);

    UpgradeMachine(DeviceWorker* worker, DesiredFirmware desired, QObject* parent = nullptr);

    Stage stage() const;
    const DesiredFirmware& desired() const { return desired_; }
    // The machine's copy of the worker's record of the unit being handled, taken when noUnit is left.
    const ConnectedUnit& unit() const { return unit_; }
    DeviceWorker* worker() const { return worker_; }

    // Logs the machine's events ("SM_B: /sig_…") and the stages it enters ("SM_B: entered B2: …").
    void enableDebugOutput();

public slots:
    // The install button's click: followed in the stages offered, readBackDiffers and blankOtp.
    void requestDownload();

signals:
    void stageChanged(UpgradeMachine::Stage stage);
    void upgradeWithheld();
    void upgradeOffered();
    void differingRevisionFound();
    void downloadRequested();
    void verificationStarted();
    void unitVerified();
    void verificationFailed();
    void unitConnected();
    void otherProductFound();

private:
    // The worker's record (handed over, not yet copied) judged against the desired firmware.
    Judgement::Judgement judgement() const;
    // The guards of the transitions out of noUnit, each on the worker's record.
    bool hasDesiredType() const;
    bool hasBlankOtp() const;
    bool isOtherProduct() const;
    bool needsUpgrade() const;
    bool isUpToDate() const;
    QState* addStage(Stage stage, const char* name);
    void connectStages();

    DeviceWorker* worker_;
    WorkerRelay* relay_;
    const DesiredFirmware desired_;
    ConnectedUnit unit_;
    std::map<Stage, QState*> states_;
};

Q_DECLARE_METATYPE(UpgradeMachine::Stage)
