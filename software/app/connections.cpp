#include "app/connections.h"

#include "app/ending.h"

#include "app/SupportReport.h"
#include "app/UpgradeScreen.h"
#include "app/sleep_inhibitor.h"
#include "app/startup.h"
#include "ui/LogWindow.h"
#include "ui/MainWindow.h"
#include "ui/Settings.h"
#include "workflow/DeviceWorker.h"
#include "workflow/UpgradeMachine.h"
#include "workflow/UpgradeRecords.h"

#include <QApplication>
#include <QDebug>
#include <QKeySequence>
#include <QPointer>
#include <QShortcut>

namespace {

QPointer<UpgradeScreen> upgrade_screen;

void toggle_log_window() {
    ensure_log_window()->toggle_visibility(mainWindow.data());
}

// The log window's buttons for support need the window texts, which come after the window with "-l".
void give_support_actions(LogWindow* window) {
    if (!window || !settings.gui.valid)
        return;
    const Settings::GUI& gui = settings.gui;
    LogWindowDialog::SupportActions actions;
    actions.reportCaption = gui.text(QStringLiteral("report_save"));
    actions.summaryCaption = gui.text(QStringLiteral("report_copySummary"));
    actions.historyCaption = gui.text(QStringLiteral("report_history"));
    actions.historyTitle = gui.text(QStringLiteral("history_title"));
    actions.historyEmpty = gui.text(QStringLiteral("history_empty"));
    actions.logName = gui.text(QStringLiteral("a11y_log"));
    actions.saveReport = support_report::save_interactively;
    actions.copySummary = support_report::copy_summary;
    actions.history = UpgradeRecords::history;
    window->dialog->setSupportActions(actions);
}

} // namespace

LogWindow* ensure_log_window() {
    if (!logWindow) {
        logWindow = new LogWindow(nullptr);
        logWindow->dialog->setTexts(settings.gui);
        auto* on_log = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_L), logWindow->dialog, nullptr, nullptr,
                                     Qt::WindowShortcut);
        QObject::connect(on_log, &QShortcut::activated, toggle_log_window);
        give_support_actions(logWindow.data());
    }
    return logWindow.data();
}

void add_connections(QApplication* app) {
    Q_UNUSED(app);
    MainWindow* window = mainWindow.data();
    give_support_actions(logWindow.data());

    // 1-3: the finish keys stop logging to the window, then the machine, then the worker.
    QObject::connect(window, &MainWindow::finished, [] {
        qInstallMessageHandler(nullptr);
        qInfo() << "Msg-handler reset";
    });
    QObject::connect(window, &MainWindow::finished, upgradeMachine, &QStateMachine::stop);
    QObject::connect(window, &MainWindow::finished, &stop_worker);

    // What the window shows is decided by one presenter that also follows the worker; the machine's
    // signals reach it here, in the order the reactions always had.
    auto* screen = new UpgradeScreen(window, deviceWorker, upgradeMachine, &settings, window);
    upgrade_screen = screen;

    // No sleep from the click until the verdict, nor while a download runs after the workflow stopped.
    auto* inhibitor = new SleepInhibitor(window->windowTitle(), screen);
    QObject::connect(screen, &UpgradeScreen::upgradeUnderWay, inhibitor, [inhibitor](bool underWay) {
        if (underWay)
            inhibitor->hold(settings.gui.text(QStringLiteral("inhibit_why")));
        else
            inhibitor->release();
    });
    QObject::connect(upgradeMachine, &QStateMachine::stopped, inhibitor, [inhibitor] {
        if (!deviceWorker || !deviceWorker->isDownloading())
            inhibitor->release();
    });
    QObject::connect(deviceWorker, &QThread::finished, inhibitor, &SleepInhibitor::release);

    // 4-5: the install button follows the machine's verdict.
    QObject::connect(upgradeMachine, &UpgradeMachine::upgradeWithheld, window, &MainWindow::disableDownload);
    QObject::connect(upgradeMachine, &UpgradeMachine::upgradeOffered, screen, &UpgradeScreen::offerUpgrade);

    // 6-8: status texts; during an upgrade the no-unit screen shows the unit restarting instead.
    QObject::connect(upgradeMachine, &UpgradeMachine::unitConnected, screen, &UpgradeScreen::unitConnected);
    QObject::connect(upgradeMachine, &UpgradeMachine::differingRevisionFound, screen,
                     &UpgradeScreen::showRevision);
    QObject::connect(upgradeMachine, &UpgradeMachine::upgradeWithheld, screen, &UpgradeScreen::noUnit);

    // 9: the click asks the machine; the machine's answer drives the bar.
    // An older firmware is installed only once the user confirmed it.
    QObject::connect(window->installButton, &QAbstractButton::clicked, upgradeMachine, [screen] {
        if (screen->confirmInstall())
            upgradeMachine->requestDownload();
    });

    // 10-13: progress.
    QObject::connect(upgradeMachine, &UpgradeMachine::downloadRequested, screen,
                     &UpgradeScreen::downloadRequested);
    QObject::connect(upgradeMachine, &UpgradeMachine::verificationStarted, screen, &UpgradeScreen::verifying);
    QObject::connect(upgradeMachine, &UpgradeMachine::unitVerified, screen, &UpgradeScreen::verified);
    QObject::connect(upgradeMachine, &UpgradeMachine::verificationFailed, screen,
                     &UpgradeScreen::verificationDiffers);

    // 14-15: Ctrl+L from either window.
    auto* on_main =
        new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_L), window, nullptr, nullptr, Qt::WindowShortcut);
    QObject::connect(on_main, &QShortcut::activated, toggle_log_window);
}

void show_program_damaged(const QString& file) {
    if (upgrade_screen)
        upgrade_screen->programDamaged(file);
}
