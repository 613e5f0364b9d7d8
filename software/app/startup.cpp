#include "app/startup.h"

#include "app/Program.h"
#include "app/ending.h"
#include "app/program_life.h"
#include "app/wiring.h"
#include "dfu/Diagnosis.h"
#include "dfu/Presence.h"
#include "dfu/ToolCheck.h"
#include "dfu/UnitOperations.h"
#include "dfu/simulator.h"
#include "files/Files.h"
#include "files/SessionLog.h"
#include "files/StateDir.h"
#include "files/support_misc.h"
#include "screens/BenchModel.h"
#include "screens/BenchWindow.h"
#include "station/Bench.h"
#include "system/sleep_inhibitor.h"
#include "system/udev_rule.h"
#include "ui/LogWindow.h"
#include "ui/MainWindow.h"
#include "ui/Settings.h"
#include "ui/support_fonts.h"
#include "workflow/DeviceWorker.h"
#include "workflow/UpgradeMachine.h"
#include "workflow/UpgradeRecords.h"

#include <QApplication>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QKeySequence>
#include <QMessageBox>
#include <QShortcut>
#include <QThread>

#include <cstdio>
#include <future>
#include <memory>
#include <vector>

Program program;

namespace {

const QString settings_path = QStringLiteral(":resources/settings_GUI.json");

// The window's language: the one asked for with --language, else the system's. An unknown code is said
// on standard error (the window is not there yet) and gives English, the language every text has.
QString window_language() {
    const QString& asked = program.options.language;
    if (asked.isEmpty())
        return Settings::system_language();
    const QString code = Settings::supported_language(asked);
    if (code.isEmpty()) {
        const QString text = QStringLiteral("Unknown language \"%1\"; the window is shown in English. "
                                            "Languages: %2.")
                                 .arg(asked, Settings::languages().join(QStringLiteral(", ")));
        std::fprintf(stderr, "%s\n", qPrintable(text));
        return QStringLiteral("en");
    }
    return code;
}

// A window text, also for a start refused before the window's texts are loaded.
QString early_text(const QString& id) {
    const Settings::GUI& gui = program.settings.gui;
    return gui.valid ? gui.text(id) : Settings::make_GUI(settings_path).text(id);
}

// The window texts name the program.
QString window_title() {
    return early_text(QStringLiteral("window_title"));
}

// A start that cannot go on says why on standard error and, where someone can close it, in a message box;
// it leaves nothing behind in the temporary directory.
void refuse_start(const QString& problem) {
    const QString title = window_title();
    const QString text = Settings::fill_text(early_text(QStringLiteral("start_refused")), {title, problem});
    std::fprintf(stderr, "%s\n", qPrintable(text));
    Files::remove_working_directory();
    const QString platform = QGuiApplication::platformName();
    if (platform != QLatin1String("offscreen") && platform != QLatin1String("minimal"))
        QMessageBox::critical(nullptr, title, text);
}

// Every message is kept for a report for support, then goes where it went before (the log window with
// "-l", else Qt's own output).
QtMessageHandler forward_messages = nullptr;
void session_message_handler(QtMsgType type, const QMessageLogContext& context, const QString& msg) {
    SessionLog::add(type, msg);
    if (forward_messages)
        forward_messages(type, context, msg);
}

// Why a start cannot go on, or a cause it names.
QString refusal_text(const char* id, const QStringList& values = {}) {
    return Settings::fill_text(early_text(QString::fromLatin1(id)), values);
}

// A place that would not do for the working directory, and why.
struct Place {
    QString location;
    QString cause;
};

void work_elsewhere(const Place& left, const QString& location) {
    qInfo() << "Working in" << location << "instead of" << left.location << "because" << left.cause;
}

// Neither the temporary directory nor the private one will do.
void refuse_start_nowhere_to_run(const Place& first, const Place& second) {
    refuse_start(
        refusal_text("start_toolCannotRun", {first.location, first.cause, second.location, second.cause}));
}

// Marks the unpacked tool executable and checks that it runs in the working directory; if not, `cause`
// says why. The place is judged by the run alone: the banner names the tool's release, which the log
// shows, and another place would not change it. The simulator does not run the unpacked tool: there the
// check tells nothing about the directory.
bool tool_runs_here(QString* cause) {
    support_misc::mark_file_executable(DFU::dfu_util::full_path());
    DFU::Result run;
    DFU::dfu_util::execution_test(program.tool, &run);
    if (run.code == 0 || program.options.simulator)
        return true;
    *cause = Files::mounted_noexec(Files::external_dir.location()) ? refusal_text("cause_noexec")
                                                                   : DFU::short_reason(run).english();
    return false;
}

// The unpacked tool and its library in `dir`, as they are proven before every download and read-back.
Files::ToolFiles carried_tool(const QString& dir) {
    Files::ToolFiles files;
    for (const Files::ID id : {Files::dfu_util_executable, Files::libusb_library})
        files.emplace_back(id, dir + QLatin1Char('/') + Files::basename.at(id));
    return files;
}

const std::vector<Files::ID> unpacked = {Files::desired_FW_dfu, Files::desired_FW_bin,
                                         Files::dfu_util_executable, Files::libusb_library};

// The proof of the unpacked copies against the build's digests, made on a thread of its own while
// start-up goes on: on the main thread it was half of start-up's own work. The image is proven first,
// since start-up reads it next; what reads a unit or writes one (the worker, the bench) starts only once
// every file is proven. The check of the tool's banner runs meanwhile, as it always ran before the proof.
// The main thread logs what the proof found, so that the log's order does not depend on the thread.
class UnpackedProof {
public:
    void start(const QString& directory) {
        discard();
        auto image = std::make_shared<std::promise<Files::Proof>>();
        image_ = image->get_future();
        rest_ = std::async(std::launch::async, [directory, image] {
            const auto check = [&directory](Files::ID id) {
                Files::Proof proof =
                    Files::check_carried_file(id, directory + QLatin1Char('/') + Files::basename.at(id));
                proof.contents.clear();
                return proof;
            };
            image->set_value(check(Files::desired_FW_bin));
            std::vector<Files::Proof> rest;
            for (const Files::ID id :
                 {Files::desired_FW_dfu, Files::dfu_util_executable, Files::libusb_library})
                rest.push_back(check(id));
            return rest;
        });
    }
    // Waits for the image's proof (and logs a damaged image).
    void waitForImage() {
        if (!image_.valid())
            return;
        imageProof_ = image_.get();
        Files::log_damage(imageProof_);
    }
    // Waits for the whole proof and logs what is damaged: the base name of the first file that is not as
    // it was built (the window names it); empty when every one is.
    QString damaged() {
        waitForImage();
        if (rest_.valid()) {
            const std::vector<Files::Proof> rest = rest_.get();
            std::vector<Files::Proof> all{rest.at(0), imageProof_, rest.at(1), rest.at(2)};
            for (const Files::Proof& proof : rest)
                Files::log_damage(proof);
            for (const Files::Proof& proof : all)
                if (!proof.intact && damaged_.isEmpty())
                    damaged_ = QFileInfo(proof.path).fileName();
        }
        return damaged_;
    }
    // Waits for a proof whose files are given up (nothing is removed while it is being read).
    void discard() {
        if (image_.valid())
            image_.wait();
        if (rest_.valid())
            rest_.wait();
        image_ = {};
        rest_ = {};
        imageProof_ = {};
        damaged_.clear();
    }

private:
    std::future<Files::Proof> image_;
    std::future<std::vector<Files::Proof>> rest_;
    Files::Proof imageProof_;
    QString damaged_;
};

UnpackedProof unpacked_proof;

// The working directory in `location` instead, claimed, filled and with a tool that runs there.
bool settle_in(const QString& location, QString* cause) {
    if (!Files::move_working_directory(location, cause) || !Files::claim_working_directory(cause))
        return false;
    if (!program.options.simulator)
        program.tool.set_directory(Files::external_dir.path());
    return Files::extract_resources(unpacked, true, cause) && tool_runs_here(cause);
}

void bring_main_window_to_front() {
    QWidget* window =
        program.benchWindow ? static_cast<QWidget*>(program.benchWindow.data()) : program.mainWindow.data();
    if (!window || !window->isVisible())
        return;
    window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->raise();
    window->activateWindow();
}

// Claims, fills and checks the working directory: in the temporary directory, or in the private cache
// where others could replace what is made there or the tool cannot run there. False when the start
// cannot go on (it has said why). The unpacked files' proof goes on after it (unpacked_proof).
bool prepare_working_directory() {
    Files::remove_stale_working_directories();
    // A killed program may have worked in the private cache, whichever place this start takes.
    const QString cache = Files::cache_location();
    if (QFileInfo(cache).isDir() && !Files::others_may_replace(cache))
        Files::remove_stale_working_directories(cache);
    QString problem;
    // Where another user could swap our directory for theirs, nothing of ours is made.
    Place temp;
    if (!Files::external_dir.isValid() && Files::others_may_replace(Files::temp_location())) {
        temp = {Files::temp_location(), refusal_text("cause_othersMayWrite")};
        work_elsewhere(temp, cache);
        if (!Files::move_working_directory(cache, &problem)) {
            refuse_start_nowhere_to_run(temp, {cache, problem});
            return false;
        }
    }
    // Nothing may run with an empty working directory path: the tool would be looked up in the search
    // path and its files written to "/".
    if (!Files::claim_working_directory(&problem)) {
        refuse_start(Files::external_dir.isValid()
                         ? refusal_text("start_workingDirNotWritable", {Files::external_dir.path(), problem})
                         : refusal_text("start_noWorkingDir", {Files::external_dir.location(), problem}));
        return false;
    }
    support::setup_fonts();
    support::use_language_fonts(program.settings.gui.font, program.settings.gui.fallback_fonts);

    if (program.options.log_window) {
        ensure_log_window();
        forward_messages = logWindowMessageHandler;
    }

    // Settings meant for tests change what the program finds; a support log has to show them at once.
    const bool simulated = program.options.simulator;
    const QString sysfs_root = DFU::Presence::root_override();
    if (!sysfs_root.isEmpty())
        qInfo().noquote() << "VELTARO_SYSFS_ROOT is set: units are looked for below" << sysfs_root
                          << (simulated ? "(not used with the simulator)" : "instead of /sys");
    const QString sim_firmware = qEnvironmentVariable("VELTARO_SIM_FIRMWARE");
    if (!sim_firmware.isEmpty())
        qInfo().noquote() << "VELTARO_SIM_FIRMWARE is set: the simulated units are given" << sim_firmware
                          << (simulated ? "as the desired image" : "(not used without the simulator)");

    if (simulated) {
        qInfo() << "Will use simulator (i.e. option 'use_simulator).";
        program.tool = simulator::tool_runner(simulator::normal);
        // The script's scenarios carry our image: hand it the unpacked one, so no build tree is needed.
        if (qEnvironmentVariableIsEmpty("VELTARO_SIM_FIRMWARE"))
            qputenv("VELTARO_SIM_FIRMWARE",
                    QFile::encodeName(Files::external_dir.filePath(Files::desired_FW_fileName_bin)));
    } else {
        qInfo() << "Will use real device (i.e. no option 'use_simulator'.)";
        program.tool = DFU::ToolRunner(Files::external_dir.path());
    }
    // Simulated units are no real units: their upgrades are kept apart from the user's.
    const QString state = Files::state_directory();
    UpgradeRecords::set_directory(simulated ? state + QStringLiteral("/simulator") : state);
    qInfo() << "Upgrade records and history in" << UpgradeRecords::directory();
    qInfo() << "Compiled for platform (OS):" << support_misc::compiled_for_platform() << "with 'DEBUG'"
            << (support_misc::compiled_w_DEBUG ? "defined" : "not defined");

    if (!Files::extract_resources(unpacked, true, &problem)) {
        refuse_start(refusal_text("start_cannotUnpack", {Files::external_dir.path(), problem}));
        return false;
    }
    // The unpacked copies must be exactly what was built; a damaged one is named in the window later.
    unpacked_proof.start(Files::external_dir.path());
    // The test decides where the tool runs: a temporary directory mounted "noexec" will not do.
    if (!tool_runs_here(&problem)) {
        // Nothing is removed while it is being proven.
        unpacked_proof.discard();
        const Place here{Files::external_dir.location(), problem};
        if (!temp.location.isEmpty() || here.location == cache) {
            refuse_start_nowhere_to_run(temp.location.isEmpty() ? here : temp, {cache, problem});
            return false;
        }
        work_elsewhere(here, cache);
        if (!settle_in(cache, &problem)) {
            refuse_start_nowhere_to_run(here, {cache, problem});
            return false;
        }
        unpacked_proof.start(Files::external_dir.path());
    }
    return true;
}

// The single-unit window, its worker and its machine, wired together; the worker starts with the event
// loop, once the unpacked files are proven.
void start_single_unit_window() {
    Settings::Settings& settings = program.settings;
    program.mainWindow = MainWindow_factory(&settings, nullptr, program.options.simulator);
    program.mainWindow->setWindowTitle(window_title());

    const QString dir = Files::external_dir.path() + QStringLiteral("/");
    auto* worker =
        new DeviceWorker(program.tool, dir + Files::desired_FW_fileName_dfu,
                         dir + Files::desired_FW_fileName_bin, dir + Files::uploaded_FW_fileName_bin);
    program.worker = worker;
    worker->poll_interval_no_device_ms = 500;
    worker->poll_interval_device_ms = 1000;
    // The simulated units are not on any bus, and the carried tool does not run.
    if (!program.options.simulator) {
        worker->presence = std::make_unique<DFU::Presence>();
        worker->tool_files = carried_tool(Files::external_dir.path());
    }
    worker->enableDebugOutput();

    program.machine = new UpgradeMachine(worker, {settings.desired_FW_type, settings.desired_FW_revision});
    program.machine->enableDebugOutput();

    connect_single_unit_window();
    prepare_ending();

    // The worker thread starts only once the machine runs, that is in the event loop, and never with a
    // file that is not proven.
    QObject::connect(program.machine, &QStateMachine::started, [] {
        const QString damaged = unpacked_proof.damaged();
        if (!damaged.isEmpty())
            show_program_damaged(damaged);
        qInfo() << "Starting sm_A";
        program.worker->start();
    });
    program.machine->start();
    program.mainWindow->show();
}

// The bench in place of the single-unit window: its table, its listing and its workers.
void start_bench() {
    const QString dir = Files::external_dir.path();
    const Settings::Settings& settings = program.settings;
    Bench* bench = new Bench(program.tool, {settings.desired_FW_type, settings.desired_FW_revision},
                             dir + QStringLiteral("/") + Files::desired_FW_fileName_bin, dir);
    program.bench = bench;
    // The journal and the log keep a cause in the window's words.
    bench->cause_words = [](BenchRow::Cause cause, const QStringList& values) {
        return BenchModel::causeText(program.settings.gui, cause, values);
    };
    bench->setParallel(program.options.parallel);
    // The simulated units are not on any bus, and the carried tool does not run.
    if (!program.options.simulator) {
        bench->listing()->presence = std::make_unique<DFU::Presence>();
        bench->tool_files = carried_tool(dir);
    }
    // Its listing and its workers use the tool and the image: only once they are proven. A damaged one
    // is named in the window, and nothing is offered, written or verified.
    const QString damaged = unpacked_proof.damaged();
    if (!damaged.isEmpty())
        bench->programDamaged(damaged);
    QString problem;
    std::unique_ptr<Journal> journal =
        Journal::open(program.options.journal, &problem, JournalOptions{program.options.simulator});
    if (!journal)
        qWarning() << "Bench: no journal:" << problem << "- the outcomes are only logged";
    bench->setJournal(std::move(journal));
    program.benchWindow = new BenchWindow(bench, &program.settings);
    program.benchWindow->installCommand = &udev_rule::install_command;
    // No sleep while a unit is written or verified.
    auto* inhibitor = new SleepInhibitor(program.benchWindow->windowTitle(), program.benchWindow);
    QObject::connect(bench, &Bench::underWayChanged, inhibitor, [inhibitor](bool underWay) {
        inhibitor->holdWhile(underWay, program.settings.gui.text(QStringLiteral("inhibit_why")));
    });
    auto* on_log = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_L), program.benchWindow, nullptr, nullptr,
                                 Qt::WindowShortcut);
    QObject::connect(on_log, &QShortcut::activated,
                     [] { ensure_log_window()->toggle_visibility(program.benchWindow.data()); });
    prepare_ending();
    bench->start();
    program.benchWindow->show();
}

} // namespace

bool start_program() {
    preload_background();
    program_life::handle_termination_signals();
    forward_messages = qInstallMessageHandler(session_message_handler);
    program.options = parse_options(*QCoreApplication::instance());
    // The texts first: every message from here on is in the window's language.
    program.settings.gui = Settings::make_GUI(settings_path, window_language());
    if (!program_life::claim_single_instance(bring_main_window_to_front))
        return false;
    if (!prepare_working_directory())
        return false;

    unpacked_proof.waitForImage();
    const Device::FW_Info desired = DFU::desired_FW_Info();
    qInfo().noquote() << "Desired (embedded)" << desired;

    // Second half: the window and what drives it.
    const Settings::GUI& gui = program.settings.gui;
    qInfo() << "Window language:" << gui.language << Settings::language_name(gui.language)
            << (program.options.language.isEmpty() ? "(the system's)" : "(asked with --language)");
    program.settings.desired_FW_type = desired.product_info.type;
    program.settings.desired_FW_revision = desired.revision;

    if (program.options.station)
        start_bench();
    else
        start_single_unit_window();
    return true;
}

int clean_up_program(int exec_result) {
    qInfo() << "app.exec() returns: " << exec_result;
    // A program ended before its worker started may still be proving its files.
    unpacked_proof.discard();
    if (program.bench) {
        // Nothing runs any more but a download, which the end waited for.
        program.bench->stop();
        program.bench->waitForEnd();
        delete program.bench;
        program.bench = nullptr;
        return exec_result;
    }
    if (program.machine)
        program.machine->stop();
    if (program.worker)
        program.worker->stop();
    qInfo() << "Waiting 2 s before deleting objects";
    QThread::sleep(2);
    delete program.worker;
    program.worker = nullptr;
    delete program.machine;
    program.machine = nullptr;
    return exec_result;
}
