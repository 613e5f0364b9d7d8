#include "station/Journal.h"

#include "LogCapture.h"

#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QByteArray read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Every field set, so that the exported line is known byte for byte.
JournalEntry entry(const QString& id, const QString& cause = QStringLiteral("")) {
    JournalEntry e;
    e.id = id;
    e.time = QDateTime(QDate(2026, 12, 12), QTime(22, 15, 3, 7), Qt::UTC);
    e.station = QStringLiteral("bench-7");
    e.port_path = QStringLiteral("1-1.2");
    e.serial = QStringLiteral("3574364C3034");
    e.product = QStringLiteral("Lx-50");
    e.from_revision = QStringLiteral("2.3.1");
    e.to_revision = QStringLiteral("2.4.0");
    e.result = QStringLiteral("failed");
    e.cause = cause;
    e.duration_ms = 61234;
    e.program_version = QStringLiteral("1.0.0");
    e.firmware_digest = QStringLiteral("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
    return e;
}

const QByteArray header = "id,time,station,port_path,serial,product,from_revision,to_revision,result,cause,"
                          "duration_ms,program_version,firmware_digest\r\n";

QByteArray line(const QByteArray& id, const QByteArray& cause_field) {
    return id + ",2026-12-12T22:15:03.007Z,bench-7,1-1.2,3574364C3034,Lx-50,2.3.1,2.4.0,failed," +
           cause_field + ",61234,1.0.0,9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\r\n";
}

// Runs SQL on the journal's file through a connection of the test's own.
QVariant sql(const QString& file, const QString& statement) {
    QVariant value;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("probe"));
        db.setDatabaseName(file);
        if (db.open()) {
            QSqlQuery q(db);
            if (q.exec(statement) && q.next())
                value = q.value(0);
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("probe"));
    return value;
}

} // namespace

class TestJournal : public QObject {
    Q_OBJECT
private:
    QTemporaryDir dir_;
    QString state() const { return dir_.path() + QStringLiteral("/state"); }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        qputenv("XDG_STATE_HOME", state().toUtf8());
    }

    void default_file_in_the_state_directory_and_kept_across_runs() {
        QString error;
        const QString file = state() + QStringLiteral("/veltaro-upgrade/journal.sqlite");
        QCOMPARE(Journal::default_path(), file);
        {
            auto journal = Journal::open(QString(), &error);
            QVERIFY2(journal, qPrintable(error));
            QCOMPARE(journal->local_path(), file);
            QVERIFY(journal->append(entry(QStringLiteral("a1"))));
            QCOMPARE(journal->pending(), 0);
        }
        const QFileDevice::Permissions mode =
            QFileInfo(state() + QStringLiteral("/veltaro-upgrade")).permissions();
        QCOMPARE(mode & 0x7077, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QCOMPARE(sql(file, QStringLiteral("SELECT version FROM schema_version")).toInt(),
                 Journal::schema_version);
        auto journal = Journal::open(QString(), &error);
        QVERIFY2(journal, qPrintable(error));
        QVERIFY(journal->append(entry(QStringLiteral("a2"))));
        const QString csv = dir_.path() + QStringLiteral("/default.csv");
        QVERIFY2(journal->export_csv(csv, &error), qPrintable(error));
        QCOMPARE(read(csv), header + line("a1", "") + line("a2", ""));
    }

    // What the bench leaves empty the journal fills; a time in another zone is kept in UTC.
    void filled_fields() {
        QString error;
        auto journal = Journal::open(dir_.path() + QStringLiteral("/filled.sqlite"), &error);
        QVERIFY2(journal, qPrintable(error));
        JournalEntry e = entry(QString());
        e.station.clear();
        e.program_version.clear();
        // Oldest first in the export: this one, then the one of now.
        e.time = QDateTime(QDate(2026, 1, 13), QTime(1, 2, 3, 400), Qt::OffsetFromUTC, 2 * 3600);
        QVERIFY(journal->append(e));
        e.time = QDateTime();
        QVERIFY(journal->append(e));
        const QString csv = dir_.path() + QStringLiteral("/filled.csv");
        QVERIFY2(journal->export_csv(csv, &error), qPrintable(error));
        const QList<QByteArray> lines = read(csv).split('\n');
        QCOMPARE(lines.size(), 4); // header, two rows, nothing after the last CRLF
        const QStringList first = QString::fromUtf8(lines[1].trimmed()).split(QLatin1Char(','));
        const QStringList second = QString::fromUtf8(lines[2].trimmed()).split(QLatin1Char(','));
        QVERIFY2(QRegularExpression(
                     QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"))
                     .match(first[0])
                     .hasMatch(),
                 qPrintable(first[0]));
        QVERIFY(first[0] != second[0]);
        QCOMPARE(first[1], QStringLiteral("2026-01-12T23:02:03.400Z"));
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$"))
                     .match(second[1])
                     .hasMatch(),
                 qPrintable(second[1]));
        QCOMPARE(first[2], QSysInfo::machineHostName());
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d+\\.\\d+\\.\\d+$")).match(first[11]).hasMatch(),
                 qPrintable(first[11]));
    }

    void csv_quoting_data() {
        QTest::addColumn<QString>("cause");
        QTest::addColumn<QByteArray>("field");
        QTest::newRow("plain") << QStringLiteral("no unit came back") << QByteArray("no unit came back");
        QTest::newRow("empty") << QString() << QByteArray("");
        QTest::newRow("comma") << QStringLiteral("write, then verify")
                               << QByteArray("\"write, then verify\"");
        QTest::newRow("quotes") << QStringLiteral("tool said \"LIBUSB_ERROR_IO\"")
                                << QByteArray("\"tool said \"\"LIBUSB_ERROR_IO\"\"\"");
        QTest::newRow("line break") << QStringLiteral("first\nsecond") << QByteArray("\"first\nsecond\"");
        QTest::newRow("carriage return") << QStringLiteral("a\r\nb") << QByteArray("\"a\r\nb\"");
        QTest::newRow("blanks kept") << QStringLiteral(" padded ") << QByteArray(" padded ");
        QTest::newRow("UTF-8") << QStringLiteral("Gerät getrennt – µC")
                               << QString::fromUtf8("Gerät getrennt – µC").toUtf8();
        // What a spreadsheet would run as a formula stays text.
        QTest::newRow("formula") << QStringLiteral("=HYPERLINK(\"http://x.example/\",\"2.4.1\")")
                                 << QByteArray("\"'=HYPERLINK(\"\"http://x.example/\"\",\"\"2.4.1\"\")\"");
        QTest::newRow("plus") << QStringLiteral("+1+1") << QByteArray("'+1+1");
        QTest::newRow("minus") << QStringLiteral("-1+1") << QByteArray("'-1+1");
        QTest::newRow("at") << QStringLiteral("@SUM(A1)") << QByteArray("'@SUM(A1)");
        QTest::newRow("tab") << QStringLiteral("\t=1") << QByteArray("'\t=1");
        QTest::newRow("carriage return first") << QStringLiteral("\r=1") << QByteArray("\"'\r=1\"");
        QTest::newRow("formula sign inside") << QStringLiteral("2.4.0=x") << QByteArray("2.4.0=x");
    }
    void csv_quoting() {
        QFETCH(QString, cause);
        QFETCH(QByteArray, field);
        QString error;
        const QString name =
            dir_.path() + QLatin1Char('/') +
            QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('_'));
        auto journal = Journal::open(name + QStringLiteral(".sqlite"), &error);
        QVERIFY2(journal, qPrintable(error));
        QVERIFY(journal->append(entry(QStringLiteral("q1"), cause)));
        QVERIFY2(journal->export_csv(name + QStringLiteral(".csv"), &error), qPrintable(error));
        QCOMPARE(read(name + QStringLiteral(".csv")), header + line("q1", field));
    }

    // A journal this program cannot write is refused and left as it is.
    void foreign_journals_refused_data() {
        QTest::addColumn<QStringList>("statements");
        QTest::addColumn<QString>("reason");
        QTest::newRow("newer schema") << QStringList{"CREATE TABLE schema_version (version INTEGER NOT NULL)",
                                                     "INSERT INTO schema_version VALUES (2)"}
                                      << "its schema version is 2, this program writes version 1";
        QTest::newRow("journal without version")
            << QStringList{"CREATE TABLE journal (id TEXT)"} << "without a schema version";
    }
    void foreign_journals_refused() {
        QFETCH(QStringList, statements);
        QFETCH(QString, reason);
        const QString file =
            dir_.path() + QStringLiteral("/foreign-") + QString::number(qHash(reason)) + ".sqlite";
        for (const QString& s : statements)
            sql(file, s);
        const QByteArray before = read(file);
        QString error;
        QVERIFY(!Journal::open(file, &error));
        QVERIFY2(error.contains(reason), qPrintable(error));
        QVERIFY2(error.contains(file), qPrintable(error));
        QCOMPARE(read(file), before);
    }

    // Refused before anything is opened or made, and never echoed with its password: a password in the
    // address (every user could read it in the process list; libpq's own files serve instead), a server
    // for simulated units, an address of another kind, an address without host or database.
    void addresses_refused_data() {
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("simulated");
        QTest::addColumn<QString>("reason");
        const QString password = QStringLiteral("holds a password");
        const QString malformed = QStringLiteral("is not a server address");
        QTest::newRow("password") << "postgresql://bench:s3cret@127.0.0.1:1/results" << false << password;
        QTest::newRow("password with a question mark")
            << "postgresql://bench:s3?cret@127.0.0.1:1/results" << false << password;
        QTest::newRow("password as an option")
            << "postgresql://bench@db/results?password=s3cret" << false << password;
        QTest::newRow("scheme in capitals") << "PostgreSQL://bench:s3cret@db/results" << false << password;
        QTest::newRow("password with a slash, not an address")
            << "postgresql://bench:s3/cret@db/results" << false << malformed;
        QTest::newRow("server for simulated units")
            << "postgresql://bench@db/results" << true << "simulated units are not journaled on a server";
        QTest::newRow("another kind of address")
            << "mysql://bench:s3cret@db/results" << false << "is neither an SQLite file nor a server address";
        QTest::newRow("no database") << "postgresql://journal@127.0.0.1:5432" << false << malformed;
        QTest::newRow("no host") << "postgresql:///journal" << false << malformed;
        QTest::newRow("a path for a database") << "postgresql://journal@db/a/b" << false << malformed;
    }
    void addresses_refused() {
        QFETCH(QString, target);
        QFETCH(bool, simulated);
        QFETCH(QString, reason);
        QTemporaryDir here;
        const QString before = QDir::currentPath();
        QVERIFY(QDir::setCurrent(here.path()));
        LogCapture log;
        QString error;
        const bool opened = bool(Journal::open(target, &error, JournalOptions{simulated}));
        QVERIFY(QDir::setCurrent(before));
        QVERIFY(!opened);
        QVERIFY2(error.contains(reason), qPrintable(error));
        QVERIFY2(!error.contains(QStringLiteral("s3")) && !log.contains(QStringLiteral("s3")),
                 qPrintable(error));
        if (reason == QLatin1String("holds a password"))
            QVERIFY2(error.contains(QStringLiteral("~/.pgpass")), qPrintable(error));
        // Nothing made: neither a file named after the address nor a state directory for the simulator.
        QCOMPARE(QDir(here.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
        QVERIFY(!QFileInfo::exists(Journal::default_path(true)));
    }

    // Simulated units never go into the real journal: theirs is a file of its own.
    void simulated_units_kept_apart() {
        QString error;
        auto simulated = Journal::open(QString(), &error, JournalOptions{true});
        QVERIFY2(simulated, qPrintable(error));
        QCOMPARE(simulated->local_path(),
                 state() + QStringLiteral("/veltaro-upgrade/simulator/journal.sqlite"));
        QCOMPARE(simulated->local_path(), Journal::default_path(true));
        QVERIFY(simulated->append(entry(QStringLiteral("sim1"))));
        auto real = Journal::open(QString(), &error);
        QVERIFY2(real, qPrintable(error));
        QCOMPARE(
            sql(real->local_path(), QStringLiteral("SELECT count(*) FROM journal WHERE id = 'sim1'")).toInt(),
            0);
    }

    // Another program holds the journal busy: it is waited for (the busy timeout), then the open fails and
    // says so; the file, its write-ahead log and the rows that wait for a server stay as they are.
    void busy_journal_left_as_it_is_data() {
        QTest::addColumn<bool>("read_only");
        QTest::newRow("the bench") << false;
        // Only to read, and busy all the same.
        QTest::newRow("the export") << true;
    }
    void busy_journal_left_as_it_is() {
        QFETCH(bool, read_only);
        const QString file = dir_.path() + QStringLiteral("/busy-%1.sqlite").arg(read_only);
        {
            QString error;
            auto journal = Journal::open(file, &error);
            QVERIFY2(journal, qPrintable(error));
            QVERIFY(journal->append(entry(QStringLiteral("b1"))));
        }
        QVERIFY(
            sql(file, QStringLiteral("INSERT INTO unsent (id, server) VALUES ('b1', 'postgresql://x@y/z')"))
                .isNull());
        // Another process writing, with the database held for itself until it is told to end.
        QProcess holder;
        holder.start(QStringLiteral("python3"),
                     {QStringLiteral("-c"),
                      QStringLiteral("import sqlite3, sys\n"
                                     "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                                     "c.execute('PRAGMA locking_mode=EXCLUSIVE')\n"
                                     "c.execute('BEGIN EXCLUSIVE')\n"
                                     "c.execute(\"UPDATE journal SET cause = 'held' WHERE id = 'b1'\")\n"
                                     "print('held', flush=True)\n"
                                     "sys.stdin.read()\n"
                                     "c.execute('COMMIT')\n"),
                      file});
        QVERIFY(holder.waitForReadyRead(20000));
        QCOMPARE(holder.readAll().trimmed(), QByteArray("held"));
        const QByteArray before = read(file);
        const int timeout = Journal::busy_timeout_ms;
        Journal::busy_timeout_ms = 300;
        QString error;
        const bool opened = bool(Journal::open(file, &error, JournalOptions{false, read_only}));
        Journal::busy_timeout_ms = timeout;
        QVERIFY(!opened);
        QVERIFY2(error.contains(QStringLiteral("another program holds it busy")), qPrintable(error));
        QCOMPARE(read(file), before);
        QVERIFY(QFileInfo::exists(file + QStringLiteral("-wal")));
        QCOMPARE(QDir(dir_.path()).entryList({QStringLiteral("busy-*.damaged-*")}), QStringList());
        holder.closeWriteChannel();
        QVERIFY(holder.waitForFinished(20000));
        QCOMPARE(holder.exitCode(), 0);
        // Free again: everything is there, what the other program wrote too.
        auto journal = Journal::open(file, &error, JournalOptions{false, read_only});
        QVERIFY2(journal, qPrintable(error));
        QCOMPARE(sql(file, QStringLiteral("SELECT cause FROM journal WHERE id = 'b1'")).toString(),
                 QStringLiteral("held"));
        QCOMPARE(sql(file, QStringLiteral("SELECT count(*) FROM unsent")).toInt(), 1);
    }

    void damaged_file_kept_aside_and_a_new_journal_started() {
        const QString file = dir_.path() + QStringLiteral("/damaged.sqlite");
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(4096, 'x'));
        f.close();
        LogCapture log;
        QString error;
        auto journal = Journal::open(file, &error);
        QVERIFY2(journal, qPrintable(error));
        QVERIFY(journal->append(entry(QStringLiteral("d1"))));
        const QStringList aside = QDir(dir_.path()).entryList({QStringLiteral("damaged.sqlite.damaged-*")});
        QCOMPARE(aside.size(), 1);
        QCOMPARE(read(dir_.path() + QLatin1Char('/') + aside[0]), QByteArray(4096, 'x'));
        QVERIFY2(log.contains(QStringLiteral("cannot be read")) && log.contains(aside[0]),
                 qPrintable(log.lines().join('\n')));
    }

    void export_failure_reported_nothing_left() {
        QString error;
        auto journal = Journal::open(dir_.path() + QStringLiteral("/e.sqlite"), &error);
        QVERIFY2(journal, qPrintable(error));
        const QString target = dir_.path() + QStringLiteral("/no/such/dir/out.csv");
        QVERIFY(!journal->export_csv(target, &error));
        QVERIFY2(error.contains(target), qPrintable(error));
        QVERIFY(!QFileInfo::exists(dir_.path() + QStringLiteral("/no")));
    }

    // The program's own mode: no window, the named journal into the file, exit 0; a bad target fails.
    void export_mode_of_the_program() {
        QString error;
        const QString file = dir_.path() + QStringLiteral("/program.sqlite");
        {
            auto journal = Journal::open(file, &error);
            QVERIFY2(journal, qPrintable(error));
            QVERIFY(journal->append(entry(QStringLiteral("p1"), QStringLiteral("a, b"))));
        }
        const QString csv = dir_.path() + QStringLiteral("/program.csv");
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        program.setProcessEnvironment(env);
        program.start(QStringLiteral(UPGRADE_BINARY_DIR "/veltaro-upgrade"),
                      {QStringLiteral("--journal"), file, QStringLiteral("--journal-export"), csv});
        QVERIFY(program.waitForFinished(30000));
        QCOMPARE(program.exitCode(), 0);
        QCOMPARE(read(csv), header + line("p1", "\"a, b\""));
        QVERIFY(program.readAllStandardOutput().contains(csv.toUtf8()));

        program.start(QStringLiteral(UPGRADE_BINARY_DIR "/veltaro-upgrade"),
                      {QStringLiteral("--journal-export"), dir_.path() + QStringLiteral("/none/x.csv")});
        QVERIFY(program.waitForFinished(30000));
        QCOMPARE(program.exitCode(), 1);
        QVERIFY(program.readAllStandardError().contains("none/x.csv"));
    }

    // The export only reads: where there is no journal it makes none (nor its directory), and it reads the
    // simulator's own journal with -s. SQLite may leave its -wal and -shm files beside a journal it read.
    void export_makes_nothing_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("state");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("says"); // on standard error, or in the CSV when it succeeds
        QTest::newRow("no journal at the named file")
            << QStringList{"--journal", "DIR/missing/j.sqlite"} << "DIR/state" << 1 << "there is no journal";
        QTest::newRow("no journal in the state directory")
            << QStringList{} << "DIR/empty" << 1 << "there is no journal";
        QTest::newRow("the simulator's own journal") << QStringList{"-s"} << "DIR/state" << 0 << "sim1";
    }
    void export_makes_nothing() {
        QFETCH(QStringList, args);
        QFETCH(QString, state);
        QFETCH(int, status);
        QFETCH(QString, says);
        args.replaceInStrings(QStringLiteral("DIR"), dir_.path());
        state.replace(QStringLiteral("DIR"), dir_.path());
        const auto everything = [this] {
            QStringList all;
            QDirIterator it(dir_.path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                            QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QString path = it.next();
                if (!path.endsWith(QLatin1String("-wal")) && !path.endsWith(QLatin1String("-shm")) &&
                    !path.endsWith(QLatin1String(".csv")))
                    all << path + QLatin1Char(' ') + QString::fromLatin1(read(path).toHex()).left(64);
            }
            all.sort();
            return all;
        };
        const QStringList before = everything();
        const QString csv = dir_.path() + QStringLiteral("/makes-nothing.csv");
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.insert(QStringLiteral("XDG_STATE_HOME"), state);
        program.setProcessEnvironment(env);
        program.start(QStringLiteral(UPGRADE_BINARY_DIR "/veltaro-upgrade"),
                      args + QStringList{QStringLiteral("--journal-export"), csv});
        QVERIFY(program.waitForFinished(30000));
        QCOMPARE(program.exitCode(), status);
        const QByteArray said = status == 0 ? read(csv) : program.readAllStandardError();
        QVERIFY2(said.contains(says.toUtf8()), said.constData());
        QCOMPARE(everything(), before);
    }
};

QTEST_GUILESS_MAIN(TestJournal)
#include "tst_journal.moc"
