#include "connections.h"

#include "ending.h"

#include "LogWindow.h"
#include "MainWindow.h"
#include "SM_A.h"
#include "SM_B.h"
#include "Settings.h"
#include "SupportReport.h"
#include "UpgradeRecords.h"
#include "UpgradeScreen.h"
#include "sleep_inhibitor.h"
#include "startup.h"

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
    QObject::connect(window, &MainWindow::finished, sm_B, &QStateMachine::stop);
    QObject::connect(window, &MainWindow::finished, &stop_worker);

    // What the window shows is decided by one presenter that also follows the worker; the machine's
    // signals reach it here, in the order the reactions always had.
    auto* screen = new UpgradeScreen(window, sm_A, sm_B, &settings, window);
    upgrade_screen = screen;

    // No sleep from the click until the verdict, nor while a download runs after the workflow stopped.
    auto* inhibitor = new SleepInhibitor(window->windowTitle(), screen);
    QObject::connect(screen, &UpgradeScreen::upgradeUnderWay, inhibitor, [inhibitor](bool underWay) {
        inhibitor->holdWhile(underWay, settings.gui.text(QStringLiteral("inhibit_why")));
    });
    QObject::connect(sm_B, &QStateMachine::stopped, inhibitor, [inhibitor] {
        if (!sm_A || !sm_A->is_downloading())
            inhibitor->release();
    });
    QObject::connect(sm_A, &QThread::finished, inhibitor, &SleepInhibitor::release);

    // 4-5: the install button follows the machine's verdict.
    QObject::connect(sm_B, &SM_B::sig_UpgradeImpossible, window, &MainWindow::disableDownload);
    QObject::connect(sm_B, &SM_B::sig_UpgradePossible, screen, &UpgradeScreen::offerUpgrade);

    // 6-8: status texts; during an upgrade the no-unit screen shows the unit restarting instead.
    QObject::connect(sm_B, &SM_B::sig_DeviceConnected, screen, &UpgradeScreen::unitConnected);
    QObject::connect(sm_B, &SM_B::sig_DifferingRevision, screen, &UpgradeScreen::showRevision);
    QObject::connect(sm_B, &SM_B::sig_UpgradeImpossible, screen, &UpgradeScreen::noUnit);

    // 9: the click asks the machine; the machine's answer drives the bar.
    // An older firmware is installed only once the user confirmed it.
    QObject::connect(window->installButton, &QAbstractButton::clicked, sm_B, [screen] {
        if (screen->confirmInstall())
            sm_B->do_download();
    });

    // 10-13: progress.
    QObject::connect(sm_B, &SM_B::sig_DoDownload, screen, &UpgradeScreen::downloadRequested);
    QObject::connect(sm_B, &SM_B::sig_UploadingVerifying, screen, &UpgradeScreen::verifying);
    QObject::connect(sm_B, &SM_B::sig_FwMatches, screen, &UpgradeScreen::verified);
    QObject::connect(sm_B, &SM_B::sig_FwDiffers, screen, &UpgradeScreen::verificationDiffers);

    // 14-15: Ctrl+L from either window.
    auto* on_main =
        new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_L), window, nullptr, nullptr, Qt::WindowShortcut);
    QObject::connect(on_main, &QShortcut::activated, toggle_log_window);
}

void show_program_damaged(const QString& file) {
    if (upgrade_screen)
        upgrade_screen->programDamaged(file);
}
