// The command table and the runner, against tests/fixtures/dfu-util standing in for the tool.

#include "FixtureTool.h"
#include "LogCapture.h"
#include "ProcessWatch.h"
#include "dfu/Diagnosis.h"
#include "dfu/ToolCheck.h"
#include "dfu/UnitOperations.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QtTest>

#include <thread>

// Registers Command with Qt's type system so it can be a column type of the data table and be read
// back with QFETCH.
Q_DECLARE_METATYPE(DFU::Command)

namespace {

// Wraps a string in double quotes without escaping anything, which matches the debug stream only
// for text with no quote or control character; callers escape line ends themselves.
QString quoted(const QString& s) {
    return QLatin1Char('"') + s + QLatin1Char('"');
}

// A string list as the debug stream writes it: ("a", "b").
QString listed(const QStringList& items) {
    // Each item is quoted and the items joined with ", ", so listed({"-V"}) gives ("-V") and an
    // empty list gives ().
    QStringList q;
    for (const QString& s : items)
        q << quoted(s);
    return QLatin1Char('(') + q.join(QStringLiteral(", ")) + QLatin1Char(')');
}

// The line the runner logs when it starts a command, with two spaces after "Start":
// start_line("dfu-util", {"-V"}) gives info: Start  "dfu-util" ("-V").
QString start_line(const QString& program, const QStringList& args) {
    return QStringLiteral("info: Start  ") + quoted(program) + QLatin1Char(' ') + listed(args);
}

// The runner's line after a logged run; text_as_logged must already show each line end as \n,
// since quoted() escapes nothing. exit_line(74, "p", {"-V"}, "partial\\n") gives info: Exit with
// 74 from "p" ("-V") returned: "partial\n".
QString exit_line(int code, const QString& program, const QStringList& args, const QString& text_as_logged) {
    return QStringLiteral("info: Exit with %1 from ").arg(code) + quoted(program) + QLatin1Char(' ') +
           listed(args) + QStringLiteral(" returned: ") + quoted(text_as_logged);
}

// A path with a space: the fixture records each argument whole, so the rows check that it reaches
// the tool as one argument.
const QString target = QStringLiteral("/tmp/some dir/uploaded.bin");

// The captured output of dfu-util 0.11 writing 131072 bytes: progress lines rewritten with "\r".
QByteArray download_output() {
    QByteArray out = "Downloading element to address = 0x08000000, size = 131072\n";
    // The two phases of a download; "Erase   " is padded to the width of "Download" so both bars
    // line up.
    for (const char* label : {"Erase   ", "Download"}) {
        for (int percent : {0, 4, 9, 48, 96, 100}) {
            // Integer arithmetic: 48 percent gives 25 * 48 / 100 = 12 '=' and 13 spaces, 4 percent
            // one '='.
            const int bar = 25 * percent / 100;
            // Each progress line starts with '\r' and has no '\n', so a terminal overwrites it;
            // the byte count for 48 percent is 131072 * 48 / 100 = 62914, right-justified to 12
            // places.
            out += '\r' + QByteArray(label) + "\t[" + QByteArray(bar, '=') + QByteArray(25 - bar, ' ') +
                   "] " + QByteArray::number(percent).rightJustified(3) + "% " +
                   QByteArray::number(131072 * percent / 100).rightJustified(12) + " bytes";
        }
        // A phase's last bar is ended by '\n' before its "done." line.
        out += '\n' + QByteArray(label) + " done.\n";
    }
    return out +
           "File downloaded successfully\nSubmitting leave request...\nTransitioning to dfuMANIFEST state\n";
}

} // namespace

// Each slot ending in _data fills the rows its namesake runs once per row. The fixture's settings,
// made through set(), print() and print_error(), decide what it prints and how it ends; runs()
// gives back the argument lists it was started with.
class TestDfuRunner : public QObject {
    Q_OBJECT

private slots:
    void table_renders_as_text_data();
    void table_renders_as_text();
    void command_lines_data();
    void command_lines();
    void codes_texts_and_log_lines_data();
    void codes_texts_and_log_lines();
    void tool_that_cannot_start_data();
    void tool_that_cannot_start();
    void tool_running_past_the_time_limit();
    void execution_test_data();
    void execution_test();
    void scan_through_the_tool_data();
    void scan_through_the_tool();
    void serial_follows_the_vendor_filter_data();
    void serial_follows_the_vendor_filter();
    void time_limits_data();
    void time_limits();
    void every_wait_takes_what_is_left_data();
    void every_wait_takes_what_is_left();
    void stop_request_data();
    void stop_request();
    void flooding_tool_keeps_the_last_bytes();
    void standard_error_is_kept();
    void progress_as_the_tool_prints_it_data();
    void progress_as_the_tool_prints_it();
    void diagnoses_data();
    void diagnoses();
    void reasons_for_the_window_data();
    void reasons_for_the_window();
    void scan_diagnosis_data();
    void scan_diagnosis();
};

// A Command turns into text as its program followed by its arguments, joined with commas, in
// parentheses.
void TestDfuRunner::table_renders_as_text_data() {
    QTest::addColumn<DFU::Command>("command");
    QTest::addColumn<QString>("text");
    // A default runner's table is read without running anything.
    const DFU::ToolRunner tool;
    QTest::newRow("list") << tool.command(DFU::list) << "dfu-util(-d,0483,-l)";
    QTest::newRow("version") << tool.command(DFU::version) << "dfu-util(-V)";
    QTest::newRow("upload_OTP") << tool.command(DFU::upload_OTP)
                                << "dfu-util(-d,0483,-a,2,-s,0x1FFF7800:512,-U)";
    // setup_prepared_config has no arguments of its own; command_lines shows that it takes its
    // extra arguments alone, without the vendor filter.
    QTest::newRow("no arguments") << tool.command(DFU::setup_prepared_config) << "dfu-util()";
    // A default-constructed Command has dfu-util as its program and no arguments.
    QTest::newRow("default") << DFU::Command() << "dfu-util()";
    DFU::Command absolute;
    absolute.program = QStringLiteral("/opt/sim.sh");
    absolute.arguments = QStringList{QStringLiteral("--dfu-util-command"), QStringLiteral("list")};
    QTest::newRow("rewritten") << absolute << "/opt/sim.sh(--dfu-util-command,list)";
}

void TestDfuRunner::table_renders_as_text() {
    QFETCH(DFU::Command, command);
    QFETCH(QString, text);
    QCOMPARE(QString(command), text);
}

// extra is appended to the table's arguments: most commands take the target alone, while upload_FW
// takes its own -s range and -U, so its address and length come from the caller.
void TestDfuRunner::command_lines_data() {
    QTest::addColumn<int>("id");
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<QStringList>("arguments");

    // The vendor filter that every command here except version and setup_prepared_config begins
    // with.
    const QStringList d{"-d", "0483"};
    QTest::newRow("version") << int(DFU::version) << QStringList{} << QStringList{"-V"};
    QTest::newRow("list") << int(DFU::list) << QStringList{} << d + QStringList{"-l"};
    QTest::newRow("upload_OTP") << int(DFU::upload_OTP) << QStringList{target}
                                << d + QStringList{"-a", "2", "-s", "0x1FFF7800:512", "-U", target};
    QTest::newRow("upload_FW_info") << int(DFU::upload_FW_info) << QStringList{target}
                                    << d + QStringList{"-a", "0", "-s", "0x08000000:2048", "-U", target};
    QTest::newRow("upload_FW") << int(DFU::upload_FW) << QStringList{"-s", "0x08000000:131072", "-U", target}
                               << d + QStringList{"-a", "0", "-s", "0x08000000:131072", "-U", target};
    QTest::newRow("download_FW") << int(DFU::download_FW) << QStringList{target}
                                 << d + QStringList{"-a", "0", "-s", "0x08000000:leave", "-D", target};
    QTest::newRow("setup_prepared_config")
        << int(DFU::setup_prepared_config) << QStringList{"two_units"} << QStringList{"two_units"};
}

void TestDfuRunner::command_lines() {
    QFETCH(int, id);
    QFETCH(QStringList, extra);
    QFETCH(QStringList, arguments);
    // The table has seven commands, one per row below.
    QCOMPARE(DFU::ToolRunner().commands().size(), std::size_t(7));

    // Each row runs twice: once with the fixture's directory set, so the runner starts the full
    // path, and once with no directory, so a bare "dfu-util" is resolved through PATH.
    for (const bool with_path : {true, false}) {
        FixtureTool tool;
        // PATH is restored right after the run, so later rows and tests see the original search
        // path.
        const QByteArray saved_path = qgetenv("PATH");
        if (!with_path) {
            // A bare "dfu-util" is found through the search path, where the fixture comes first.
            tool.runner().set_directory(QString());
            qputenv("PATH", FixtureTool::directory().toUtf8() + ':' + saved_path);
        }
        LogCapture log;
        const DFU::Result result = tool.runner().run(DFU::CmdID(id), extra);
        qputenv("PATH", saved_path);

        QCOMPARE(result.code, 0);
        const QList<QStringList> runs = tool.runs();
        QCOMPARE(runs.size(), 1);
        // Both runs must have started the same fixture file; canonicalFilePath resolves links and
        // relative parts before comparing.
        QCOMPARE(QFileInfo(runs[0][0]).canonicalFilePath(),
                 QFileInfo(FixtureTool::program()).canonicalFilePath());
        // mid(1) drops the program, leaving the arguments as the tool received them.
        QCOMPARE(runs[0].mid(1), arguments);

        // The Start line shows the program as given, the full path or the bare name, not the
        // resolved file.
        const QString program = with_path ? FixtureTool::program() : QStringLiteral("dfu-util");
        // Starting a listing is not logged.
        const QStringList expected_log =
            id == DFU::list ? QStringList{} : QStringList{start_line(program, arguments)};
        QCOMPARE(log.lines(), expected_log);
    }
}

// Each row gives what the fixture prints and how it ends, by exit code or by a signal, and the
// code, text and log lines the runner must give for that.
void TestDfuRunner::codes_texts_and_log_lines_data() {
    QTest::addColumn<int>("id");
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<int>("exit");
    QTest::addColumn<QString>("signal");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("exit_logged");

    const int version = DFU::version;
    const int list = DFU::list;
    // A silent, successful run gives code 0 and an empty text, and logs only its Start line.
    QTest::newRow("no output") << version << QByteArray() << 0 << QString() << 0 << QString() << false;
    // The length 13 keeps the NUL in the byte array; the text stops before it.
    QTest::newRow("output cut at NUL")
        << version << QByteArray("before\0after\n", 13) << 0 << QString() << 0 << "before" << false;
    // The output is decoded as UTF-8.
    QTest::newRow("UTF-8 output") << version
                                  << QByteArray("Gr\xc3\xbc\xc3\x9f"
                                                "e\n")
                                  << 0 << QString() << 0 << QString::fromUtf8("Grüße\n") << false;
    // A non-zero exit passes through as the code, keeps the output and adds the Exit line.
    QTest::newRow("exit code 74") << version << QByteArray("partial\n") << 74 << QString() << 74
                                  << "partial\n"
                                  << true;
    // A run ended by a signal gives code -1 and keeps what was printed before it.
    QTest::newRow("killed") << version << QByteArray("half") << 0 << "KILL" << -1 << "half" << true;
    QTest::newRow("crashed") << version << QByteArray() << 0 << "SEGV" << -1 << QString() << true;
    // A successful listing logs nothing at all, neither Start nor Exit line.
    QTest::newRow("list succeeds quietly")
        << list << QByteArray("listing\n") << 0 << QString() << 0 << "listing\n"
        << false;
    // A failed listing logs its Exit line alone.
    QTest::newRow("list failure is logged")
        << list << QByteArray() << 1 << QString() << 1 << QString() << true;
}

void TestDfuRunner::codes_texts_and_log_lines() {
    QFETCH(int, id);
    QFETCH(QByteArray, output);
    QFETCH(int, exit);
    QFETCH(QString, signal);
    QFETCH(int, code);
    QFETCH(QString, text);
    QFETCH(bool, exit_logged);

    FixtureTool tool;
    tool.print(output);
    tool.set("FIXTURE_EXIT", exit);
    if (!signal.isEmpty())
        tool.set("FIXTURE_SIGNAL", signal);

    LogCapture log;
    const DFU::Result result = tool.runner().run(DFU::CmdID(id), {});
    QCOMPARE(result.code, code);
    QCOMPARE(result.text, text);

    const QStringList args = tool.runner().command(DFU::CmdID(id)).arguments;
    QStringList expected;
    // Every command but list logs a Start line.
    if (id != DFU::list)
        expected << start_line(FixtureTool::program(), args);
    if (exit_logged) {
        QString logged = text;
        // The Exit line shows the text with each '\n' written as \n, as the debug stream quotes
        // it.
        logged.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
        expected << exit_line(code, FixtureTool::program(), args, logged);
    }
    QCOMPARE(log.lines(), expected);
}

// Program names inside the fixture directory: one that is not there and one that is there without
// execute permission; reason is the system's error text.
void TestDfuRunner::tool_that_cannot_start_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("reason");
    QTest::newRow("missing file") << "no-such-dfu-util"
                                  << "No such file or directory";
    QTest::newRow("no execute permission") << "not-executable"
                                           << "Permission denied";
}

// Must not pass for a successful run, and must not wait for a process that never ran.
void TestDfuRunner::tool_that_cannot_start() {
    QFETCH(QString, program);
    QFETCH(QString, reason);

    FixtureTool tool;
    // Only a bare name is set; the expected texts use the fixture directory joined with it, so the
    // runner looks for it there.
    tool.runner().command(DFU::upload_OTP).program = program;
    const QString full = FixtureTool::directory() + QLatin1Char('/') + program;
    // Confirms each row's premise: only the not-executable file exists.
    QVERIFY(QFileInfo::exists(full) == (program == QLatin1String("not-executable")));

    LogCapture log;
    const DFU::Result result = tool.runner().run(DFU::upload_OTP, {target});
    // A start failure gives code -1 and a text "Failed to start <path>: " followed by the system's
    // reason, and its Exit line returns that same text.
    QCOMPARE(result.code, -1);
    QVERIFY2(result.text.startsWith(QStringLiteral("Failed to start ") + full + QStringLiteral(": ")),
             qPrintable(result.text));
    QVERIFY2(result.text.contains(reason), qPrintable(result.text));

    const QStringList args = tool.runner().command(DFU::upload_OTP).arguments + QStringList{target};
    QCOMPARE(log.lines(), (QStringList{start_line(full, args), exit_line(-1, full, args, result.text)}));

    // The scan and the check see the failure too.
    tool.runner().command(DFU::list).program = program;
    tool.runner().command(DFU::version).program = program;
    // make_scan runs the list command through the same runner, so it meets the same failure and
    // gives code 1 with no devices.
    const DFU::ScanResult scan = DFU::make_scan(tool.runner());
    QCOMPARE(scan.code, 1);
    QVERIFY(scan.devices.empty());
    // Cleared so that the last line is the execution test's own verdict.
    log.clear();
    QVERIFY(!DFU::dfu_util::execution_test(tool.runner()));
    QVERIFY(log.lines().last().startsWith(
        QStringLiteral("info: Result of execution test: status was bad and output: \"Failed to start ")));
}

// Slow: the tool outlives the runner's real 30 s limit. Run through the test's "slow" entry.
void TestDfuRunner::tool_running_past_the_time_limit() {
    // Runs only when UPGRADE_SLOW_TESTS is set, since it waits out the full 30 s default limit.
    if (!qEnvironmentVariableIsSet("UPGRADE_SLOW_TESTS"))
        QSKIP("slow; run with UPGRADE_SLOW_TESTS=1 (ctest -L slow)");
    FixtureTool tool;
    QCOMPARE(tool.runner().run_time_limit_ms, 30000);

    // The fixture prints "before", then sleeps an hour before its late text, which the limit never
    // lets it print.
    tool.print("before\n");
    tool.set("FIXTURE_SLEEP", 3600);
    tool.set("FIXTURE_LATE_TEXT", QStringLiteral("after\n"));

    LogCapture log;
    const DFU::Result result = tool.runner().run(DFU::version, {});
    QCOMPARE(result.code, -1);
    QVERIFY(result.timed_out);
    // The result's text is empty even though "before" was printed; that output appears only in the
    // timeout log line.
    QCOMPARE(result.text, QString());

    // The exit status is written through QDebug, as the runner's log line writes it; trimmed()
    // drops the space QDebug adds.
    QString status;
    QDebug(&status) << QProcess::NormalExit;
    const QString program = FixtureTool::program();
    // Four lines in order: Start, the timeout with exit status and output so far, the end after
    // the limit, and an Exit line with -1 and empty text.
    QCOMPARE(
        log.lines(),
        (QStringList{
            start_line(program, {"-V"}),
            QStringLiteral("info: waitForFinished(): Process did not finish in time, exit status: ") +
                status.trimmed() + QStringLiteral(" and output: \"before\\n\""),
            QStringLiteral("info: Ended ") + quoted(program) + QStringLiteral(" after its limit of 30000 ms"),
            exit_line(-1, program, {"-V"}, QString())}));
}

// Only an exact match of the expected banner with exit code 0 passes; each other row changes one
// thing: the last newline, an extra line, the line ends, the version, the exit code, or all
// output.
void TestDfuRunner::execution_test_data() {
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<int>("exit");
    QTest::addColumn<bool>("ok");

    const QByteArray banner = DFU::dfu_util::expected_output_of_execution_test.toUtf8();
    QTest::newRow("release 0.9") << banner << 0 << true;
    QTest::newRow("missing final newline") << banner.chopped(1) << 0 << false;
    QTest::newRow("extra line") << banner + "extra\n" << 0 << false;
    // A copy is made because QByteArray::replace works in place and banner is const.
    QTest::newRow("CRLF line ends") << QByteArray(banner).replace("\n", "\r\n") << 0 << false;
    QTest::newRow("another release") << QByteArray(banner).replace("0.9", "0.11") << 0 << false;
    QTest::newRow("right text, exit code 1") << banner << 1 << false;
    QTest::newRow("nothing") << QByteArray() << 0 << false;
}

void TestDfuRunner::execution_test() {
    QFETCH(QByteArray, output);
    QFETCH(int, exit);
    QFETCH(bool, ok);

    const QString& expected = DFU::dfu_util::expected_output_of_execution_test;
    // Pins the expected banner's shape: 261 characters, seven line ends, the 0.9 version line
    // first and "/\n\n" last.
    QCOMPARE(expected.size(), 261);
    QCOMPARE(expected.count(QLatin1Char('\n')), 7);
    QVERIFY(expected.startsWith(QStringLiteral("dfu-util 0.9\n\n")) &&
            expected.endsWith(QStringLiteral("/\n\n")));

    FixtureTool tool;
    tool.print(output);
    tool.set("FIXTURE_EXIT", exit);
    LogCapture log;
    QCOMPARE(DFU::dfu_util::execution_test(tool.runner()), ok);

    // Output that differs from the banner is logged with '\r' and '\n' escaped.
    QString shown = QString::fromUtf8(output);
    shown.replace(QLatin1Char('\r'), QStringLiteral("\\r")).replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    const QString verdict = output == expected.toUtf8() ? QStringLiteral("as expected") : shown;
    // The status word follows the exit code alone: the row with the right text and exit 1 logs
    // "bad" with "as expected".
    QCOMPARE(log.lines().last(), QStringLiteral("info: Result of execution test: status was ") +
                                     (exit == 0 ? "ok" : "bad") + QStringLiteral(" and output: ") +
                                     quoted(verdict));
}

// A one-unit listing counts only if the tool exits 0; with exit 74 the scan gives code 1, no
// devices, and one log line, the Exit line, since listings log no Start line.
void TestDfuRunner::scan_through_the_tool_data() {
    QTest::addColumn<int>("exit");
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("devices");
    QTest::addColumn<int>("log_lines");
    QTest::newRow("one unit") << 0 << 0 << 1 << 0;
    QTest::newRow("tool fails with a valid listing") << 74 << 1 << 0 << 1;
}

void TestDfuRunner::scan_through_the_tool() {
    QFETCH(int, exit);
    QFETCH(int, code);
    QFETCH(int, devices);
    QFETCH(int, log_lines);

    QByteArray listing;
    // Four lines, alt 3 down to 0, of one serial: one unit.
    for (int alt = 3; alt >= 0; --alt)
        listing += "Found DFU: [0483:df11] ver=2200, devnum=7, cfg=1, intf=0, path=\"1-1.4\", alt=" +
                   QByteArray::number(alt) + ", name=\"@x\", serial=\"3574364C3034\"\n";
    FixtureTool tool;
    tool.print(listing);
    tool.set("FIXTURE_EXIT", exit);
    LogCapture log;
    const DFU::ScanResult scan = DFU::make_scan(tool.runner());
    QCOMPARE(scan.code, code);
    QCOMPARE(int(scan.devices.size()), devices);
    if (devices == 1)
        QCOMPARE(scan.devices[0].serial, QStringLiteral("3574364C3034"));
    QCOMPARE(log.lines().size(), log_lines);
}

// Given a serial, the runner puts -S and the serial after the vendor filter, and given a port too,
// -p and the path before -S; each command is listed once per case.
void TestDfuRunner::serial_follows_the_vendor_filter_data() {
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<QStringList>("arguments");
    const QStringList addressed{"-d", "0483", "-S", "3574364C3034"};
    const QStringList on_port{"-d", "0483", "-p", "1-1.4", "-S", "3574364C3034"};
    for (const QString& path : {QString(), QStringLiteral("1-1.4")}) {
        const QStringList head = path.isEmpty() ? addressed : on_port;
        const QString by = path.isEmpty() ? QStringLiteral(", serial") : QStringLiteral(", port and serial");
        QTest::newRow(qPrintable("upload_OTP" + by))
            << int(DFU::upload_OTP) << path << QStringList{target}
            << head + QStringList{"-a", "2", "-s", "0x1FFF7800:512", "-U", target};
        QTest::newRow(qPrintable("upload_FW" + by))
            << int(DFU::upload_FW) << path << QStringList{"-s", "0x08000000:65536", "-U", target}
            << head + QStringList{"-a", "0", "-s", "0x08000000:65536", "-U", target};
        QTest::newRow(qPrintable("download_FW" + by))
            << int(DFU::download_FW) << path << QStringList{target}
            << head + QStringList{"-a", "0", "-s", "0x08000000:leave", "-D", target};
    }
}

// The tool itself refuses any unit but the one that was listed and judged (on its port, where given).
void TestDfuRunner::serial_follows_the_vendor_filter() {
    QFETCH(int, id);
    QFETCH(QString, path);
    QFETCH(QStringList, extra);
    QFETCH(QStringList, arguments);
    FixtureTool tool;
    // The serial, the port (empty in the first three rows) and nullptr for the last member.
    const DFU::RunOptions options{QStringLiteral("3574364C3034"), path, nullptr};
    QCOMPARE(tool.runner().run(DFU::CmdID(id), extra, options).code, 0);
    // value(0) gives an empty list when nothing ran, so the comparison fails instead of indexing
    // past the end.
    QCOMPARE(tool.runs().value(0).mid(1), arguments);
}

// Reads and listings take run_time_limit_ms, lowered to 300 ms; download_FW has its own limit,
// left at its default, so its 2 s run finishes.
void TestDfuRunner::time_limits_data() {
    QTest::addColumn<int>("id");
    QTest::addColumn<int>("code");
    // The tool sleeps 2 s; reads and listings have 300 ms, a download its own longer limit.
    QTest::newRow("listing ended at its limit") << int(DFU::list) << -1;
    QTest::newRow("read ended at its limit") << int(DFU::upload_FW_info) << -1;
    QTest::newRow("download within its own limit") << int(DFU::download_FW) << 0;
}

void TestDfuRunner::time_limits() {
    QFETCH(int, id);
    QFETCH(int, code);
    FixtureTool tool;
    tool.runner().run_time_limit_ms = 300;
    tool.set("FIXTURE_SLEEP", 2);
    // The fixture writes its process id there; the test watches the process group of that id.
    tool.set("FIXTURE_PID_FILE", tool.file(QStringLiteral("pid")));
    LogCapture log;
    const DFU::Result result = tool.runner().run(DFU::CmdID(id), {target});
    QCOMPARE(result.code, code);
    // timed_out is set exactly when the run was ended at its limit, and only then does the log say
    // so.
    QCOMPARE(result.timed_out, code != 0);
    QCOMPARE(log.contains(QStringLiteral("Process did not finish in time")), code != 0);
    // Ended with whatever the tool had started. On a busy machine the limit may end the tool before it
    // has written its process id: then it had started nothing (and group 0 would be the kernel's threads).
    const qint64 group = tool.read_file(QStringLiteral("pid")).trimmed().toLongLong();
    // A download that ran to its end must have written its id.
    if (code == 0)
        QVERIFY(group > 0);
    // Waits up to 5 s for no process of the group to be left, whether the run timed out or
    // finished.
    if (group > 0)
        QTRY_COMPARE_WITH_TIMEOUT(process_watch::running_in_group(pid_t(group)), 0, 5000);
}

void TestDfuRunner::every_wait_takes_what_is_left_data() {
    QTest::addColumn<int>("id");
    QTest::addColumn<bool>("controlled");
    QTest::addColumn<QByteArray>("output");
    // Runs that no one can stop wait in one piece; one that printed first waits again after its output.
    QTest::newRow("silent download") << int(DFU::download_FW) << false << QByteArray();
    QTest::newRow("download, then silence")
        << int(DFU::download_FW) << true << QByteArray("\rErase   \t[=    ]  20%");
    QTest::newRow("silent version check") << int(DFU::version) << false << QByteArray();
    QTest::newRow("read, then silence") << int(DFU::upload_FW_info) << true << QByteArray("Opening\n");
}

// A tool that falls silent is ended at its limit, not at twice that.
void TestDfuRunner::every_wait_takes_what_is_left() {
    QFETCH(int, id);
    QFETCH(bool, controlled);
    QFETCH(QByteArray, output);
    // Both limits get the same 2000 ms, so downloads and the other commands are ended alike.
    const int limit_ms = 2000;
    FixtureTool tool;
    tool.runner().run_time_limit_ms = limit_ms;
    tool.runner().download_time_limit_ms = limit_ms;
    tool.print(output);
    tool.set("FIXTURE_SLEEP", 3600);
    DFU::RunControl control;
    // A progress callback, even an empty one, is set for the controlled rows.
    control.on_progress = [](const DFU::Progress&) {};
    LogCapture log;
    QElapsedTimer clock;
    clock.start();
    const DFU::Result result =
        tool.runner().run(DFU::CmdID(id), {target}, {QString(), controlled ? &control : nullptr});
    const qint64 elapsed = clock.elapsed();
    QVERIFY(result.timed_out);
    QCOMPARE(result.code, -1);
    // The run must end between 2000 and 2999 ms; waiting the full limit again after the output
    // would take about 4000.
    QVERIFY2(elapsed >= limit_ms && elapsed < limit_ms * 3 / 2, qPrintable(QString::number(elapsed)));
}

// Listings and read-backs end on a stop request; a download does not.
void TestDfuRunner::stop_request_data() {
    QTest::addColumn<int>("id");
    QTest::addColumn<bool>("ended");
    QTest::newRow("listing") << int(DFU::list) << true;
    QTest::newRow("read-back") << int(DFU::upload_FW) << true;
    // A unit left with half an image would not start: the download runs to its end.
    QTest::newRow("download") << int(DFU::download_FW) << false;
}

void TestDfuRunner::stop_request() {
    QFETCH(int, id);
    QFETCH(bool, ended);
    FixtureTool tool;
    tool.print("started\n");
    // 600 s when the stop must end the run, so nothing else can; 1 s for the download, which runs
    // through the request.
    tool.set("FIXTURE_SLEEP", ended ? 600 : 1);
    tool.set("FIXTURE_PID_FILE", tool.file(QStringLiteral("pid")));
    DFU::RunControl control;
    // Another thread asks, as the window does, once the tool is running.
    std::thread asker([&] {
        // Polls every 10 ms until the fixture has written its id, so the request comes while the
        // tool runs.
        while (tool.read_file(QStringLiteral("pid")).isEmpty())
            QThread::msleep(10);
        control.request_stop();
    });
    const DFU::Result result = tool.runner().run(DFU::CmdID(id), {target}, {QString(), &control});
    // Joined before the checks, so the thread no longer uses control or the tool.
    asker.join();
    QCOMPARE(result.stopped, ended);
    QCOMPARE(result.code, ended ? -1 : 0);
    // The output printed before the stop is kept in both cases.
    QCOMPARE(result.text, QStringLiteral("started\n"));
    // SIGKILL takes effect as the kernel gets to each process of the group.
    const qint64 group = tool.read_file(QStringLiteral("pid")).trimmed().toLongLong();
    QTRY_COMPARE_WITH_TIMEOUT(process_watch::running_in_group(pid_t(group)), 0, 5000);
    // The request holds for later runs until it is cleared.
    if (ended) {
        // The stop still stands, so this run ends at once with -1; after clear_stop and with no
        // sleep the next run succeeds.
        QCOMPARE(tool.runner().run(DFU::CmdID(id), {target}, {QString(), &control}).code, -1);
        control.clear_stop();
        tool.set("FIXTURE_SLEEP", 0);
        QCOMPARE(tool.runner().run(DFU::CmdID(id), {target}, {QString(), &control}).code, 0);
    }
}

// A tool that floods both streams, without a line end, cannot make the program hold all of it: each
// stream keeps its last bytes, where the tool says how it ended, and the log says so once.
void TestDfuRunner::flooding_tool_keeps_the_last_bytes() {
    // 64 MiB on each stream.
    const int flood = 64 * 1024 * 1024;
    FixtureTool tool;
    tool.set("FIXTURE_FLOOD", flood);
    // The tool's last words: standard output ends with the full bar and the success line, standard
    // error with the download error.
    tool.print("\rDownload\t[=========================] 100%\nFile downloaded successfully\n");
    tool.print_error("\ndfu-util: Error during download get_status\n");
    tool.set("FIXTURE_EXIT", 74);
    DFU::RunControl control;
    QStringList seen;
    control.on_progress = [&seen](const DFU::Progress& p) {
        seen << QStringLiteral("%1:%2").arg(int(p.phase)).arg(p.percent);
    };
    // The peak of the resident set from here on (a kernel without the reset leaves it unmeasured).
    QFile clear_refs(QStringLiteral("/proc/self/clear_refs"));
    // True only if the file opened and the single byte was written; otherwise the peak check below
    // is skipped.
    const bool peak_reset = clear_refs.open(QIODevice::WriteOnly) && clear_refs.write("5") == 1;
    clear_refs.close();
    // Reads the VmHWM value, in kB, from /proc/self/status; 0 if the line is not there.
    const auto peak_kib = [] {
        QFile status(QStringLiteral("/proc/self/status"));
        status.open(QIODevice::ReadOnly);
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("VmHWM:"))
                return line.mid(6).trimmed().split(' ').value(0).toLongLong();
        return 0LL;
    };
    const qint64 before = peak_kib();

    LogCapture log;
    const DFU::Result result = tool.runner().run(DFU::download_FW, {target}, {QString(), &control});
    const qint64 grown_kib = peak_kib() - before;
    // With the peak reset, growth must stay under 32 MiB, half of the flood on one stream.
    if (peak_reset)
        QVERIFY2(grown_kib < 32 * 1024, qPrintable(QStringLiteral("peak grew by %1 KiB").arg(grown_kib)));

    QCOMPARE(result.code, 74);
    // Each stream is cut to exactly output_tail_bytes.
    QCOMPARE(result.text.size(), tool.runner().output_tail_bytes);
    // The tail ends with flood bytes and then the final lines, so those lines survive the cut.
    QVERIFY(result.text.endsWith(QStringLiteral("xxx\rDownload\t[=========================] 100%\n"
                                                "File downloaded successfully\n")));
    QCOMPARE(result.error.size(), tool.runner().output_tail_bytes);
    // The reason is taken from the kept tail of standard error, without the "dfu-util: " prefix.
    QCOMPARE(DFU::short_reason(result).english(), QStringLiteral("Error during download get_status"));
    // One report, phase 1 at 100 percent, from the full bar at the end.
    QCOMPARE(seen, QStringList{"1:100"});
    // The log mentions the cut once for the run, not once per stream.
    QCOMPARE(log.count(QStringLiteral("exceeds %1 bytes: only the last %1 bytes of each stream are kept")
                           .arg(tool.runner().output_tail_bytes)),
             1);
}

// Standard output stays the text that the parser and the log lines use; standard error says why.
void TestDfuRunner::standard_error_is_kept() {
    FixtureTool tool;
    tool.print("Opening DFU capable USB device...\n");
    tool.print_error("dfu-util: Warning: Invalid DFU suffix signature\n"
                     "dfu-util: Error during download (LIBUSB_ERROR_PIPE)\n");
    tool.set("FIXTURE_EXIT", 74);
    LogCapture log;
    const DFU::Result result = tool.runner().run(DFU::download_FW, {target});
    QCOMPARE(result.code, 74);
    // Standard error is kept apart: the text holds standard output only.
    QCOMPARE(result.text, QStringLiteral("Opening DFU capable USB device...\n"));
    QVERIFY(result.error.endsWith(QStringLiteral("(LIBUSB_ERROR_PIPE)\n")));
    // The warning line before it is passed over; the reason is the error line.
    QCOMPARE(DFU::short_reason(result).english(), QStringLiteral("Error during download (LIBUSB_ERROR_PIPE)"));
    const QStringList args = tool.runner().command(DFU::download_FW).arguments + QStringList{target};
    // The Exit line appends standard error, line ends escaped, after " and on standard error: ".
    QCOMPARE(log.lines().last(),
             exit_line(74, FixtureTool::program(), args, "Opening DFU capable USB device...\\n") +
                 QStringLiteral(" and on standard error: \"dfu-util: Warning: Invalid DFU suffix signature\\n"
                                "dfu-util: Error during download (LIBUSB_ERROR_PIPE)\\n\""));
}

// Reports are "phase:percent"; the rows show phase 0 for Erase, 1 for Download and 2 for Upload.
void TestDfuRunner::progress_as_the_tool_prints_it_data() {
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<QStringList>("reported");
    QTest::newRow("download: erase, then write")
        << download_output() << QStringList{"0:0", "0:4", "0:9", "0:48", "0:96", "0:100",
                                            "1:0", "1:4", "1:9", "1:48", "1:96", "1:100"};
    QTest::newRow("read-back") << QByteArray("\rUpload\t[                         ]   0%            0 bytes"
                                             "\rUpload\t[=========================] 100%       131072 bytes\n"
                                             "Upload done.\n")
                               << QStringList{"2:0", "2:100"};
    // A percentage already reported is not reported again.
    QTest::newRow("the same percentage twice")
        << QByteArray("\rUpload\t[=    ]  20%\rUpload\t[=    ]  20%\n") << QStringList{"2:20"};
    QTest::newRow("no progress lines")
        << QByteArray("Opening DFU capable USB device...\nUpload done.\n") << QStringList{};
}

// Each new percentage reaches the caller while the tool runs; the text stays the whole output.
void TestDfuRunner::progress_as_the_tool_prints_it() {
    QFETCH(QByteArray, output);
    QFETCH(QStringList, reported);
    FixtureTool tool;
    tool.print(output);
    DFU::RunControl control;
    QStringList seen;
    control.on_progress = [&seen](const DFU::Progress& p) {
        seen << QStringLiteral("%1:%2").arg(int(p.phase)).arg(p.percent);
    };
    // Every row runs upload_FW, so the phase comes from the printed label, not from the command:
    // the download rows give phases 0 and 1.
    const DFU::Result result = tool.runner().run(DFU::upload_FW, {target}, {QString(), &control});
    QCOMPARE(result.code, 0);
    // The whole output, '\r' included, stays the text.
    QCOMPARE(result.text, QString::fromUtf8(output));
    QCOMPARE(seen, reported);
}

// diagnose() turns standard error into a cause named as in the log, empty for none; short_reason()
// gives the tool's words without "dfu-util: ", or the exit code when nothing was said.
void TestDfuRunner::diagnoses_data() {
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("diagnosis");
    QTest::addColumn<QString>("reason");
    QTest::newRow("0.11, no access")
        << "dfu-util: Cannot open DFU device 0483:df11 found on devnum 7 (LIBUSB_ERROR_ACCESS)\n"
        << "status_accessDenied"
        << "Cannot open DFU device 0483:df11 found on devnum 7 (LIBUSB_ERROR_ACCESS)";
    // 0.9 prints no devnum and no error name, yet the row expects access denied too.
    QTest::newRow("0.9, no access") << "dfu-util: Cannot open DFU device 0483:df11\n"
                                    << "status_accessDenied"
                                    << "Cannot open DFU device 0483:df11";
    // A device gone while being opened reads like an access failure up to its error name, and
    // gives no diagnosis.
    QTest::newRow("gone while opened, not access")
        << "dfu-util: Cannot open DFU device 0483:df11 found on devnum 7 (LIBUSB_ERROR_NO_DEVICE)\n"
        << ""
        << "Cannot open DFU device 0483:df11 found on devnum 7 (LIBUSB_ERROR_NO_DEVICE)";
    QTest::newRow("held by another program") << "dfu-util: Cannot claim interface - LIBUSB_ERROR_BUSY\n"
                                             << "status_busy"
                                             << "Cannot claim interface - LIBUSB_ERROR_BUSY";
    QTest::newRow("two units") << "dfu-util: More than one DFU capable USB device found! Try `--list' and "
                                  "specify the serial number or "
                                  "disconnect all but one device\n"
                               << "status_twoUnits"
                               << "More than one DFU capable USB device found! Try `--list' and specify the "
                                  "serial number or disconnect "
                                  "all but one device";
    // Warnings before and after the error line are passed over for the reason.
    QTest::newRow("warnings around the reason")
        << "dfu-util: Warning: Invalid DFU suffix signature\ndfu-util: Error during download get_status\n"
           "dfu-util: Non-valid multiplier ' ', assuming bytes\n"
        << ""
        << "Error during download get_status";
    // With no standard error the reason falls back to the exit code: "exit code 74".
    QTest::newRow("nothing said") << ""
                                  << ""
                                  << "exit code 74";
}

void TestDfuRunner::diagnoses() {
    QFETCH(QString, error);
    QFETCH(QString, diagnosis);
    QFETCH(QString, reason);
    DFU::Result result;
    result.code = 74;
    result.error = error;
    // The causes under the names the log gives them.
    QCOMPARE(DFU::log_name(DFU::diagnose(result)), diagnosis);
    QCOMPARE(DFU::short_reason(result).english(), reason);
}

// The program's own reasons are kinds that a window words in its own texts, in the user's language; the
// tool's words are kept as the tool wrote them.
void TestDfuRunner::reasons_for_the_window_data() {
    using Kind = DFU::Reason::Kind;
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("timed_out");
    QTest::addColumn<bool>("stopped");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QStringList>("values");
    // Each row sets one cause; code -1 without timed_out or stopped counts as a crash.
    QTest::newRow("time limit") << -1 << "" << true << false << int(Kind::timed_out) << QStringList();
    QTest::newRow("stop request") << -1 << "" << false << true << int(Kind::stopped) << QStringList();
    QTest::newRow("crashed") << -1 << "" << false << false << int(Kind::crashed) << QStringList();
    QTest::newRow("exit code alone") << 74 << "" << false << false << int(Kind::exit_code)
                                     << QStringList{"74"};
    QTest::newRow("the tool's words")
        << 74 << "dfu-util: Error during download get_status\n"
        << false << false << int(Kind::tool_said) << QStringList{"Error during download get_status"};
    // Tool text that reads like the program's own reason stays tool_said with its words, not an
    // exit_code kind.
    QTest::newRow("words that look like ours")
        << 74 << "dfu-util: exit code x\n"
        << false << false << int(Kind::tool_said) << QStringList{"exit code x"};
}

void TestDfuRunner::reasons_for_the_window() {
    QFETCH(int, code);
    QFETCH(QString, error);
    QFETCH(bool, timed_out);
    QFETCH(bool, stopped);
    QFETCH(int, kind);
    QFETCH(QStringList, values);
    DFU::Result result;
    result.code = code;
    result.error = error;
    result.timed_out = timed_out;
    result.stopped = stopped;
    const DFU::Reason reason = DFU::short_reason(result);
    QCOMPARE(int(reason.kind), kind);
    // Only tool_said carries words and only exit_code a number; other kinds carry nothing to
    // compare.
    const QStringList found = reason.kind == DFU::Reason::Kind::tool_said ? QStringList{reason.words}
                              : reason.kind == DFU::Reason::Kind::exit_code
                                  ? QStringList{QString::number(reason.exit_code)}
                                  : QStringList();
    QCOMPARE(found, values);
}

void TestDfuRunner::scan_diagnosis_data() {
    QTest::addColumn<QByteArray>("listing");
    QTest::addColumn<QByteArray>("error");
    QTest::addColumn<QString>("diagnosis");
    QByteArray one, two;
    // The first serial's four lines go to one, the second's to two, through the conditional on the
    // left of the assignment.
    for (const char* serial : {"3574364C3034", "3574364C3035"}) {
        QByteArray lines;
        for (int alt = 3; alt >= 0; --alt)
            lines += "Found DFU: [0483:df11] ver=2200, devnum=7, cfg=1, intf=0, path=\"1-1.4\", alt=" +
                     QByteArray::number(alt) + ", name=\"@x\", serial=\"" + serial + "\"\n";
        (one.isEmpty() ? one : two) = lines;
    }
    QTest::newRow("one unit") << one << QByteArray() << "";
    // Two units in the listing give the diagnosis from the listing itself, with nothing on
    // standard error.
    QTest::newRow("two units") << one + two << QByteArray() << "status_twoUnits";
    // The tool lists nothing and exits 0: only its standard error tells that a unit is there.
    QTest::newRow("a unit nobody may open")
        << QByteArray()
        << QByteArray("dfu-util: Cannot open DFU device 0483:df11 found on devnum 7 (LIBUSB_ERROR_ACCESS)\n")
        << "status_accessDenied";
    QTest::newRow("no unit") << QByteArray() << QByteArray() << "";
}

void TestDfuRunner::scan_diagnosis() {
    QFETCH(QByteArray, listing);
    QFETCH(QByteArray, error);
    QFETCH(QString, diagnosis);
    FixtureTool tool;
    tool.print(listing);
    tool.print_error(error);
    const DFU::ScanResult scan = DFU::make_scan(tool.runner());
    QCOMPARE(DFU::log_name(scan.diagnosis), diagnosis);
    // The scan has a reason exactly when it has a diagnosis.
    QCOMPARE(scan.reason.isEmpty(), diagnosis.isEmpty());
}

QTEST_GUILESS_MAIN(TestDfuRunner)
#include "tst_dfu_runner.moc"
