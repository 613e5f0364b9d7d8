#include "station/Journal.h"

#include "LogCapture.h"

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

    void bad_server_addresses_refused_data() {
        QTest::addColumn<QString>("target");
        QTest::newRow("no database") << "postgresql://journal@127.0.0.1:5432";
        QTest::newRow("no host") << "postgresql:///journal";
        QTest::newRow("a path for a database") << "postgresql://journal@db/a/b";
    }
    void bad_server_addresses_refused() {
        QFETCH(QString, target);
        QString error;
        QVERIFY(!Journal::open(target, &error));
        QVERIFY2(error.contains(QStringLiteral("is not a server address")), qPrintable(error));
    }

    // The password never shows: not in the server's name, not in what is logged when it is away.
    void password_kept_out_of_sight() {
        LogCapture log;
        QString error;
        auto journal = Journal::open(
            QStringLiteral("postgresql://bench:s3cret@127.0.0.1:1/results?connect_timeout=2"), &error);
        QVERIFY2(journal, qPrintable(error));
        QCOMPARE(journal->server(), QStringLiteral("postgresql://bench@127.0.0.1:1/results"));
        QVERIFY(journal->append(entry(QStringLiteral("s1"))));
        QCOMPARE(journal->pending(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("cannot reach the server")), 10000);
        QVERIFY2(!log.contains(QStringLiteral("s3cret")), qPrintable(log.lines().join('\n')));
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
};

QTEST_GUILESS_MAIN(TestJournal)
#include "tst_journal.moc"
