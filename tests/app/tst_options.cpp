/*
 * Tests command-line parsing through parse_options. Each data row builds a fresh application
 * object from its argument strings, then checks the resulting Options fields and the single debug
 * line the parser logs about the simulator switches. Inputs the parser refuses end the process, so
 * those rows rerun this same executable as a child with the arguments in PARSE_ONLY. main sees
 * that variable, parses and returns 0, so only a parser that exits on its own gives the non-zero
 * code the test demands.
 */
#include "app/Options.h"

#include "../common/LogCapture.h"

#include <QCoreApplication>
#include <QProcess>
#include <QtTest>

#include <vector>

namespace {

// Runs parse_options on a fresh application object made from the given arguments.
Options parse(const QStringList& args) {
    // Element 0 stands for the program name. storage owns the bytes of every argument and lives
    // until return, so it outlives the application that reads argv.
    std::vector<QByteArray> storage{QByteArray("veltaro-upgrade")};
    for (const QString& a : args)
        storage.push_back(a.toLocal8Bit());
    // argv is filled only after storage holds all its entries, so each pointer refers to a
    // finished element.
    std::vector<char*> argv;
    for (QByteArray& s : storage)
        argv.push_back(s.data());
    // QCoreApplication keeps a reference to argc, so argc must be a local that lives as long as
    // app.
    int argc = int(argv.size());
    // Only one application object may exist at a time. This one is destroyed on return, so each
    // call, and so each row, starts fresh.
    QCoreApplication app(argc, argv.data());
    return parse_options(app);
}

} // namespace

class TestOptions : public QObject {
    Q_OBJECT
private slots:
    // Every row expects exactly one logged line, stating the simulator default and whether -s and
    // -S were given. Both orders of -s and -S end with simulator false, so -S wins whatever its
    // position. "--no-use-simulator" is reported as -S being set, and "-sl" shows that short
    // switches combine.
    void switches_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("simulator");
        QTest::addColumn<bool>("logWindow");
        QTest::addColumn<QString>("line");
        QTest::newRow("none")
            << QStringList{} << false << false
            << "Initial value of 'simulator::use'=false, isSet('-s')=false, isSet('-S')=false";
        QTest::newRow("-s") << QStringList{"-s"} << true << false
                            << "Initial value of 'simulator::use'=false, isSet('-s')=true, isSet('-S')=false";
        QTest::newRow("-S") << QStringList{"-S"} << false << false
                            << "Initial value of 'simulator::use'=false, isSet('-s')=false, isSet('-S')=true";
        QTest::newRow("-s -S")
            << QStringList{"-s", "-S"} << false << false
            << "Initial value of 'simulator::use'=false, isSet('-s')=true, isSet('-S')=true";
        QTest::newRow("-S -s")
            << QStringList{"-S", "-s"} << false << false
            << "Initial value of 'simulator::use'=false, isSet('-s')=true, isSet('-S')=true";
        QTest::newRow("-sl")
            << QStringList{"-sl"} << true << true
            << "Initial value of 'simulator::use'=false, isSet('-s')=true, isSet('-S')=false";
        QTest::newRow("long names")
            << QStringList{"--use-simulator", "--use-log-window"} << true << true
            << "Initial value of 'simulator::use'=false, isSet('-s')=true, isSet('-S')=false";
        QTest::newRow("--no-use-simulator")
            << QStringList{"--no-use-simulator", "-l"} << false << true
            << "Initial value of 'simulator::use'=false, isSet('-s')=false, isSet('-S')=true";
        QTest::newRow("--install-udev-rule")
            << QStringList{"--install-udev-rule"} << false << false
            << "Initial value of 'simulator::use'=false, isSet('-s')=false, isSet('-S')=false";
        QTest::newRow("--station --parallel 3")
            << QStringList{"--station", "-s", "--parallel", "3"} << true << false
            << "Initial value of 'simulator::use'=false, isSet('-s')=true, isSet('-S')=false";
    }
    void switches() {
        QFETCH(QStringList, args);
        QFETCH(bool, simulator);
        QFETCH(bool, logWindow);
        QFETCH(QString, line);
        LogCapture log;
        const Options options = parse(args);
        QCOMPARE(options.simulator, simulator);
        QCOMPARE(options.log_window, logWindow);
        // These three expectations come from args itself: the install and station switches by
        // their presence, and parallel from the last argument when --parallel appears (3 in its
        // row) and 0 otherwise.
        QCOMPARE(options.install_udev_rule, args.contains("--install-udev-rule"));
        QCOMPARE(options.station, args.contains("--station"));
        QCOMPARE(options.parallel, args.contains("--parallel") ? args.last().toInt() : 0);
        // The captured log must hold this one line, with its level prefix, and nothing else.
        QCOMPARE(log.lines(), QStringList{"debug: " + line});
    }

    // The parser ends the process on an unknown option or a refused value, so this runs in a child process.
    void unknownOptionEndsTheProgram_data() {
        // Each row gives the whole argument text, space-separated as main splits it, and a
        // fragment that the child's standard error must contain. Both 0 and a non-number are
        // refused for --parallel.
        QTest::addColumn<QString>("option");
        QTest::addColumn<QString>("message");
        QTest::newRow("-h") << "-h"
                            << "Unknown option 'h'.";
        QTest::newRow("--help") << "--help"
                                << "Unknown option 'help'.";
        QTest::newRow("-x") << "-x"
                            << "Unknown option 'x'.";
        QTest::newRow("--parallel=0") << "--parallel=0"
                                      << "--parallel needs a number of units of at least 1, not \"0\".";
        QTest::newRow("--parallel=all") << "--parallel=all"
                                        << "--parallel needs a number of units of at least 1, not \"all\".";
        // Refused at once: a password in the process list, a server for simulated units.
        QTest::newRow("--journal with a password")
            << "--journal=postgresql://bench:s3cret@db/results"
            << "--journal: the server's address holds a password, which every user of this computer can read";
        // The journal rows are refused before any connection: the first for the credential in its
        // address, the second for combining -s with a server address.
        QTest::newRow("-s --journal with a server")
            << "-s --journal=postgresql://bench@db/results"
            << "--journal: simulated units are not journaled on a server";
    }
    void unknownOptionEndsTheProgram() {
        QFETCH(QString, option);
        QFETCH(QString, message);
        int argc = 1;
        char name[] = "tst_options";
        char* argv[] = {name};
        // An application object is needed here for applicationFilePath, which names this test
        // executable.
        QCoreApplication app(argc, argv);
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The child reads its arguments from PARSE_ONLY rather than its command line, so QTest's
        // own argument handling never sees them.
        env.insert("PARSE_ONLY", option);
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), QStringList());
        // Thirty seconds bound a child that hangs instead of exiting.
        QVERIFY(child.waitForFinished(30000));
        // A crash could also give a non-zero code, so the exit must first be normal. Only then
        // does the non-zero code show that the parser refused the input.
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QVERIFY(child.exitCode() != 0);
        const QByteArray said = child.readAllStandardError();
        QVERIFY2(said.contains(message.toUtf8()), said.constData());
        // The refusal message must not echo back the password from the address.
        QVERIFY(!said.contains("s3cret"));
    }
};

int main(int argc, char** argv) {
    // A non-empty PARSE_ONLY makes this run the child of unknownOptionEndsTheProgram. Its text is
    // split on single spaces, so "-s --journal=…" becomes two arguments. Returning 0 after parse
    // makes a parser that accepts the input fail the parent's non-zero check.
    const QByteArray only = qgetenv("PARSE_ONLY");
    if (!only.isEmpty()) {
        parse(QString::fromLocal8Bit(only).split(QLatin1Char(' ')));
        return 0;
    }
    TestOptions t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_options.moc"
