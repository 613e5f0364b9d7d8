#pragma once

#include "app/Options.h"
#include "dfu/ToolRunner.h"
#include "ui/Settings.h"

#include <QPointer>

class Bench;
class BenchWindow;
class DeviceWorker;
class MainWindow;
class UpgradeMachine;
class UpgradeScreen;

// The running program's parts: start-up makes them, the ending and the clean-up take them apart. Main
// thread only.
struct Program {
    Options options;
    Settings::Settings settings;
    // Every run of the tool goes through it: the unpacked dfu-util, or the simulator's script.
    DFU::ToolRunner tool;

    // The single-unit window with its worker and machine (the clean-up deletes the worker first) …
    QPointer<MainWindow> mainWindow;
    DeviceWorker* worker = nullptr;
    UpgradeMachine* machine = nullptr;
    QPointer<UpgradeScreen> screen;
    // … or, with "--station", the bench and its window.
    Bench* bench = nullptr;
    QPointer<BenchWindow> benchWindow;
};

// The one running program.
extern Program program;
