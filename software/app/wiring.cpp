/*
 * Connects the single-unit window to what surrounds it through the shared program state.
 * connect_single_unit_window joins the window's finish signal to the teardown and builds the
 * upgrade screen with a rule installer that runs the udev install through pkexec. It also holds
 * off system sleep while an upgrade or a download runs. ensure_log_window makes the log window on
 * demand, with the window texts, its own Ctrl+L and the support actions. report_facts gathers what
 * a support report can say at the moment it is called.
 */
#include "app/wiring.h"

#include "app/Program.h"
#include "app/ending.h"
#include "screens/UpgradeScreen.h"
#include "screens/connections.h"
#include "system/sleep_inhibitor.h"
#include "system/udev_rule.h"
#include "ui/LogWindow.h"
#include "ui/MainWindow.h"
#include "ui/Settings.h"
#include "workflow/DeviceWorker.h"
#include "workflow/UpgradeMachine.h"
#include "workflow/UpgradeRecords.h"

#include <QApplication>
#include <QDebug>
#include <QKeySequence>
#include <QShortcut>

namespace {

// The first press makes the log window; each press then shows or hides it beside the main window.
void toggle_log_window() {
    ensure_log_window()->toggle_visibility(program.mainWindow.data());
}

// The log window's buttons for support need the window texts, which come after the window with "-l".
void give_support_actions(LogWindow* window) {
    // While the texts are not valid this gives nothing; connect_single_unit_window calls it again
    // later, when they are.
    if (!window || !program.settings.gui.valid)
        return;
    const Settings::GUI& gui = program.settings.gui;
    LogWindowDialog::SupportActions actions;
    actions.reportCaption = gui.text(QStringLiteral("report_save"));
    actions.summaryCaption = gui.text(QStringLiteral("report_copySummary"));
    actions.historyCaption = gui.text(QStringLiteral("report_history"));
    actions.historyTitle = gui.text(QStringLiteral("history_title"));
    actions.historyEmpty = gui.text(QStringLiteral("history_empty"));
    actions.logName = gui.text(QStringLiteral("a11y_log"));
    // The facts are gathered when the button is used, not when it is wired, because report_facts
    // is called inside the lambda.
    actions.saveReport = [](QWidget* parent) {
        support_report::save_interactively(parent, program.settings.gui, report_facts());
    };
    actions.copySummary = [] { support_report::copy_summary(report_facts()); };
    actions.history = UpgradeRecords::history;
    window->dialog->setSupportActions(actions);
}

// The system's installer of the USB rule, as the window offers it.
RuleInstaller rule_installer() {
    RuleInstaller installer;
    installer.command = &udev_rule::install_command;
    // Offered only when pkexec is found on the PATH.
    installer.available = [] { return !udev_rule::pkexec_program().isEmpty(); };
    installer.start = [](QObject* owner, std::function<void(RuleInstaller::Outcome, const QString&)> done) {
        // Turns udev_rule's outcome into the window's own kinds: any kind other than installed or
        // dismissed becomes failed, and the words pass through unchanged.
        return udev_rule::install_with_pkexec(owner, [done](const udev_rule::Outcome& outcome) {
            done(outcome.kind == udev_rule::Outcome::installed   ? RuleInstaller::Outcome::installed
                 : outcome.kind == udev_rule::Outcome::dismissed ? RuleInstaller::Outcome::dismissed
                                                                 : RuleInstaller::Outcome::failed,
                 outcome.words);
        });
    };
    return installer;
}

} // namespace

LogWindow* ensure_log_window() {
    if (!logWindow) {
        // No parent: it is a top-level window of its own.
        logWindow = new LogWindow(nullptr);
        logWindow->dialog->setTexts(program.settings.gui);
        // The shortcut sits on the log dialog, so Ctrl+L hides the window from there as well. The
        // main window gets its own shortcut in connect_single_unit_window.
        auto* on_log = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_L), logWindow->dialog, nullptr, nullptr,
                                     Qt::WindowShortcut);
        QObject::connect(on_log, &QShortcut::activated, toggle_log_window);
        give_support_actions(logWindow.data());
    }
    return logWindow.data();
}

support_report::Facts report_facts() {
    support_report::Facts facts;
    facts.simulator = program.options.simulator;
    facts.language_option = program.options.language;
    // Each part is read only if start-up has made it, so a report can be built at any point; the
    // parts not filled keep Facts' defaults.
    if (program.settings.gui.valid)
        facts.window_language = program.settings.gui.language;
    if (program.machine)
        facts.unit = program.machine->unit();
    if (program.screen) {
        facts.last_failure = program.screen->lastFailure().what;
        facts.last_failure_cause = program.screen->lastFailure().cause;
    }
    return facts;
}

void connect_single_unit_window() {
    MainWindow* window = program.mainWindow.data();
    give_support_actions(logWindow.data());

    // The finish keys stop logging to the window, then the machine, then the worker.
    QObject::connect(window, &MainWindow::finished, [] {
        // Slots joined to one signal run in the order they were connected. The message handler is
        // therefore reset before the machine and the worker stop, and their shutdown logging no
        // longer goes to the window.
        qInstallMessageHandler(nullptr);
        qInfo() << "Msg-handler reset";
    });
    QObject::connect(window, &MainWindow::finished, program.machine, &QStateMachine::stop);
    QObject::connect(window, &MainWindow::finished, &stop_worker);

    UpgradeScreen* screen =
        connect_upgrade_screen(window, program.worker, program.machine, &program.settings, rule_installer());
    // Kept so that report_facts and show_program_damaged can reach the screen later.
    program.screen = screen;
    screen->programEnding = &ending_after_download;
    QObject::connect(screen, &UpgradeScreen::reportRequested, window, [window] {
        support_report::save_interactively(window, program.settings.gui, report_facts());
    });

    // No sleep from the click until the verdict, nor while a download runs after the workflow stopped.
    auto* inhibitor = new SleepInhibitor(window->windowTitle(), screen);
    QObject::connect(screen, &UpgradeScreen::upgradeUnderWay, inhibitor, [inhibitor](bool underWay) {
        inhibitor->holdWhile(underWay, program.settings.gui.text(QStringLiteral("inhibit_why")));
    });
    // If the machine stops while the worker is still downloading, the hold stays; the worker
    // thread's end releases it below.
    QObject::connect(program.machine, &QStateMachine::stopped, inhibitor, [inhibitor] {
        if (!program.worker || !program.worker->isDownloading())
            inhibitor->release();
    });
    // The worker thread's end releases the hold in every case, including a download that outlived
    // the machine.
    QObject::connect(program.worker, &QThread::finished, inhibitor, &SleepInhibitor::release);

    // Ctrl+L from either window.
    auto* on_main =
        new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_L), window, nullptr, nullptr, Qt::WindowShortcut);
    QObject::connect(on_main, &QShortcut::activated, toggle_log_window);
}

void show_program_damaged(const QString& file) {
    if (program.screen)
        program.screen->programDamaged(file);
}
