#include "screens/connections.h"

#include "ui/MainWindow.h"
#include "ui/Settings.h"
#include "workflow/DeviceWorker.h"
#include "workflow/UpgradeMachine.h"

#include <QAbstractButton>

UpgradeScreen* connect_upgrade_screen(MainWindow* window, DeviceWorker* worker, UpgradeMachine* machine,
                                      const Settings::Settings* settings, RuleInstaller ruleInstaller) {
    // The presenter also follows the worker; the machine's signals reach it here, in the order the
    // reactions always had.
    auto* screen = new UpgradeScreen(window, worker, machine, settings, std::move(ruleInstaller), window);

    // The install button follows the machine's verdict.
    QObject::connect(machine, &UpgradeMachine::upgradeWithheld, window, &MainWindow::disableDownload);
    QObject::connect(machine, &UpgradeMachine::upgradeOffered, screen, &UpgradeScreen::offerUpgrade);

    // Status texts; during an upgrade the no-unit screen shows the unit restarting instead.
    QObject::connect(machine, &UpgradeMachine::unitConnected, screen, &UpgradeScreen::unitConnected);
    QObject::connect(machine, &UpgradeMachine::differingRevisionFound, screen, &UpgradeScreen::showRevision);
    QObject::connect(machine, &UpgradeMachine::upgradeWithheld, screen, &UpgradeScreen::noUnit);

    // The click asks the machine; the machine's answer drives the bar. An older firmware is installed
    // only once the user confirmed it.
    QObject::connect(window->installButton, &QAbstractButton::clicked, machine, [screen, machine] {
        if (screen->confirmInstall())
            machine->requestDownload();
    });

    // Progress.
    QObject::connect(machine, &UpgradeMachine::downloadRequested, screen, &UpgradeScreen::downloadRequested);
    QObject::connect(machine, &UpgradeMachine::verificationStarted, screen, &UpgradeScreen::verifying);
    QObject::connect(machine, &UpgradeMachine::unitVerified, screen, &UpgradeScreen::verified);
    QObject::connect(machine, &UpgradeMachine::verificationFailed, screen,
                     &UpgradeScreen::verificationDiffers);
    return screen;
}
