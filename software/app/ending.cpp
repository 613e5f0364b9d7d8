#include "app/ending.h"

#include "app/Program.h"
#include "screens/BenchWindow.h"
#include "station/Bench.h"
#include "ui/MainWindow.h"
#include "ui/Settings.h"
#include "workflow/DeviceWorker.h"

#include <QCoreApplication>
#include <QDebug>
#include <QMetaObject>

namespace {

// Exit status of an end that waits for a running download; -1 when none waits.
int pending_exit = -1;

// Stops the worker; false while a download runs, which then ends the worker when it is done.
bool worker_stops_now() {
    if (program.bench)
        return program.bench->stop();
    if (!program.worker)
        return true;
    program.worker->stop();
    return !program.worker->isDownloading();
}

void say_finishing(const char* what) {
    qInfo() << "The upgrade is being written:" << what << "once it has finished; keep the unit connected";
}

// True when the program may end now; otherwise it ends with `exit_code` once the download is done.
bool begin_ending(int exit_code) {
    if (worker_stops_now())
        return true;
    if (pending_exit < 0) {
        say_finishing("the program ends");
        if (MainWindow* window = program.mainWindow) {
            window->setStatusText(program.settings.gui.text(QStringLiteral("status_finishing")));
            // The window was asked to close and stays: a screen reader's user must hear why.
            if (window->statusLabel)
                window->announce(window->statusLabel->accessibleName());
        }
        if (program.benchWindow)
            program.benchWindow->showFinishing();
    }
    pending_exit = exit_code;
    return false;
}

void quit(int exit_code) {
    QMetaObject::invokeMethod(
        qApp, [exit_code] { QCoreApplication::exit(exit_code); }, Qt::QueuedConnection);
}

// An end that waited for the running downloads comes once they are done.
void end_when_written() {
    if (pending_exit < 0)
        return;
    qInfo() << "The download has ended";
    quit(pending_exit);
}

} // namespace

void prepare_ending() {
    if (program.mainWindow)
        program.mainWindow->closeGuard = [] { return !begin_ending(0); };
    if (program.benchWindow)
        program.benchWindow->closeGuard = [] { return !begin_ending(0); };
    if (program.bench)
        QObject::connect(program.bench, &Bench::ended, qApp, &end_when_written);
    if (program.worker)
        QObject::connect(program.worker, &QThread::finished, qApp, &end_when_written);
}

bool ending_after_download() {
    return pending_exit >= 0;
}

void end_program(int exit_code) {
    if (begin_ending(exit_code))
        quit(exit_code);
}

void stop_worker() {
    qInfo() << "Trying to stop sm_A";
    if (!program.worker)
        return;
    if (!worker_stops_now()) {
        // The window says so once the machine has stopped (UpgradeScreen).
        say_finishing("the worker stops");
        return;
    }
    // Every tool run but a download ends at once on a stop request.
    if (!program.worker->wait(1000)) {
        qWarning() << "Oops, SM_A not dead yet";
        program.worker->wait();
    }
}
