#pragma once

#include "screens/UpgradeScreen.h"

class DeviceWorker;
class MainWindow;
class UpgradeMachine;
namespace Settings {
struct Settings;
}

// Ties the upgrade machine and its worker to the single-unit window through one presenter, which decides
// what the window shows: status texts, the install button, the progress bar. The only place that knows
// both the window and the workflow. Returns the presenter, a child of the window.
UpgradeScreen* connect_upgrade_screen(MainWindow* window, DeviceWorker* worker, UpgradeMachine* machine,
                                      const Settings::Settings* settings, RuleInstaller ruleInstaller);
