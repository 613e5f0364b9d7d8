#include "station/Journal.h"

#include "LogCapture.h"
#include "OtherUserDir.h"

#include <QDir>
#include <QProcess>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

namespace {

// A PostgreSQL server of the test's own: a cluster in a temporary directory, listening on 127.0.0.1
// and a free port only, with no Unix socket (its path could be longer than a socket's may be); run as
// "nobody" when the test runs as root, since the server refuses to run as root.
class Server {
public:
    QString problem; // why it cannot be had at all

    Server() {
        const QStringList versions = QDir(QStringLiteral("/usr/lib/postgresql"))
                                         .entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
        for (const QString& v : versions)
            if (QFileInfo(QStringLiteral("/usr/lib/postgresql/%1/bin/initdb").arg(v)).isExecutable())
                bin_ = QStringLiteral("/usr/lib/postgresql/%1/bin/").arg(v);
        if (bin_.isEmpty()) {
            problem = QStringLiteral("no PostgreSQL server installed (Debian package postgresql: "
                                     "/usr/lib/postgresql/*/bin/initdb)");
            return;
        }
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, 0)) {
            problem = QStringLiteral("no free port on 127.0.0.1");
            return;
        }
        port = probe.serverPort();
        probe.close();
        if (geteuid() == 0) {
            if (!dir_.isValid() || chown(QFile::encodeName(dir_.path()).constData(), other_user::uid,
                                         other_user::gid) != 0) {
                problem = QStringLiteral("cannot hand the cluster's directory to the user nobody");
                return;
            }
        }
    }

    bool init() {
        return run({bin_ + "initdb", "-D", data(), "-U", "journal", "-A", "trust", "-E", "UTF8", "--locale=C",
                    "--no-sync"});
    }
    bool start() {
        return run({bin_ + "pg_ctl", "-D", data(), "-l", dir_.path() + "/server.log", "-w", "-t", "60", "-o",
                    QStringLiteral("-h 127.0.0.1 -p %1 -k '' -F").arg(port), "start"});
    }
    bool stop(const char* mode = "fast") {
        return run({bin_ + "pg_ctl", "-D", data(), "-m", mode, "-w", "-t", "60", "stop"});
    }
    QString url() const { return QStringLiteral("postgresql://journal@127.0.0.1:%1/postgres").arg(port); }
    QString log() const {
        QFile f(dir_.path() + "/server.log");
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    int port = 0;

private:
    QString data() const { return dir_.path() + "/data"; }
    bool run(QStringList command) {
        if (geteuid() == 0)
            command = QStringList{"setpriv", QStringLiteral("--reuid=%1").arg(other_user::uid),
                                  QStringLiteral("--regid=%1").arg(other_user::gid), "--clear-groups"} +
                      command;
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.setWorkingDirectory(dir_.path());
        p.start(command.takeFirst(), command);
        const bool ok =
            p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        if (!ok)
            qWarning().noquote() << "server command failed:" << p.readAll();
        return ok;
    }

    QTemporaryDir dir_{other_user::temporaryTemplate(QStringLiteral("tst_journal_server"))};
    QString bin_;
};

} // namespace

class TestJournalServer : public QObject {
    Q_OBJECT
private:
    Server server_;
    QTemporaryDir home_;
    bool running_ = false;

    // Runs `statement` through a connection of the test's own to the server or to a local journal file;
    // the first column of its rows into `values`.
    bool sql(const QString& file, const QString& statement, QStringList* values = nullptr) {
        bool ok = false;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(file.isEmpty() ? QStringLiteral("QPSQL")
                                                                       : QStringLiteral("QSQLITE"),
                                                        QStringLiteral("probe"));
            if (file.isEmpty()) {
                db.setHostName(QStringLiteral("127.0.0.1"));
                db.setPort(server_.port);
                db.setUserName(QStringLiteral("journal"));
                db.setDatabaseName(QStringLiteral("postgres"));
            } else {
                db.setDatabaseName(file);
            }
            QSqlQuery q(db);
            ok = db.open() && q.exec(statement);
            if (!ok)
                qWarning().noquote() << statement << q.lastError().text() << db.lastError().text();
            while (ok && values && q.next())
                *values << q.value(0).toString();
            q.finish();
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("probe"));
        return ok;
    }
    QStringList server_ids(const QString& where = QString()) {
        QStringList ids;
        sql(QString(), QStringLiteral("SELECT id FROM journal ") + where + QStringLiteral(" ORDER BY id"),
            &ids);
        return ids;
    }
    QString server_value(const QString& statement) {
        QStringList values;
        sql(QString(), statement, &values);
        return values.value(0);
    }
    QStringList local_ids(const QString& file) {
        QStringList ids;
        sql(file, QStringLiteral("SELECT id FROM journal ORDER BY id"), &ids);
        return ids;
    }
    static JournalEntry unit(const QString& serial) {
        JournalEntry e;
        e.port_path = QStringLiteral("1-1.3");
        e.serial = serial;
        e.product = QStringLiteral("Lx-50");
        e.from_revision = QStringLiteral("2.3.1");
        e.to_revision = QStringLiteral("2.4.0");
        e.result = QStringLiteral("done");
        e.duration_ms = 42000;
        return e;
    }
    void use_state(const QString& name) {
        qputenv("XDG_STATE_HOME", (home_.path() + QLatin1Char('/') + name).toUtf8());
    }

private slots:
    void initTestCase() {
        if (!server_.problem.isEmpty())
            QSKIP(qPrintable(QStringLiteral("PostgreSQL cannot be run here: ") + server_.problem));
        QVERIFY2(QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL")),
                 "Qt's PostgreSQL driver (libqt5sql5-psql) is missing");
        QVERIFY(server_.init());
        QVERIFY(server_.start());
        running_ = true;
    }
    void cleanupTestCase() {
        if (running_)
            server_.stop("immediate");
    }

    // The schema is made on the empty server, and two benches write into it.
    void rows_reach_the_server() {
        use_state(QStringLiteral("bench-1"));
        QString error;
        auto first = Journal::open(server_.url() + QStringLiteral("?sslmode=disable"), &error);
        QVERIFY2(first, qPrintable(error));
        QCOMPARE(first->server(), server_.url());
        for (const char* serial : {"3574364C3034", "3574364C3035", "3574364C3036"})
            QVERIFY(first->append(unit(QLatin1String(serial))));
        QTRY_COMPARE_WITH_TIMEOUT(first->pending(), 0, 20000);

        use_state(QStringLiteral("bench-2"));
        auto second = Journal::open(server_.url(), &error);
        QVERIFY2(second, qPrintable(error));
        JournalEntry e = unit(QStringLiteral("3574364C3037"));
        e.station = QStringLiteral("bench-2");
        QVERIFY(second->append(e));
        QTRY_COMPARE_WITH_TIMEOUT(second->pending(), 0, 20000);

        QCOMPARE(server_value(QStringLiteral("SELECT version FROM schema_version")).toInt(),
                 Journal::schema_version);
        QStringList expected = local_ids(first->local_path()) + local_ids(second->local_path());
        expected.sort();
        QCOMPARE(expected.size(), 4);
        QCOMPARE(server_ids(), expected);
        QCOMPARE(server_ids(QStringLiteral("WHERE station = 'bench-2' AND serial = '3574364C3037'")).size(),
                 1);
        QCOMPARE(server_value(QStringLiteral(
                                  "SELECT count(*) FROM journal WHERE time LIKE '____-__-__T__:__:__.___Z'"))
                     .toInt(),
                 4);
    }

    // The server goes away: rows wait locally, across a restart of the bench too, and go once it is
    // back: each exactly once.
    void rows_wait_while_the_server_is_away() {
        use_state(QStringLiteral("bench-3"));
        const QStringList before = server_ids();
        QString error;
        LogCapture log;
        auto journal = Journal::open(server_.url(), &error);
        QVERIFY2(journal, qPrintable(error));
        journal->set_retry_interval(200);
        const QString local = journal->local_path();
        QVERIFY(journal->append(unit(QStringLiteral("AAAA00000001"))));
        QTRY_COMPARE_WITH_TIMEOUT(journal->pending(), 0, 20000);

        QVERIFY(server_.stop());
        for (const char* serial : {"AAAA00000002", "AAAA00000003", "AAAA00000004"})
            QVERIFY(journal->append(unit(QLatin1String(serial))));
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("cannot reach the server")), 20000);
        QCOMPARE(journal->pending(), 3);
        journal.reset(); // the bench closes with rows waiting

        QVERIFY(server_.start());
        journal = Journal::open(server_.url(), &error);
        QVERIFY2(journal, qPrintable(error));
        journal->set_retry_interval(200);
        QTRY_COMPARE_WITH_TIMEOUT(journal->pending(), 0, 20000);

        // Away and back while the bench runs: the retry sends them without a new row.
        QVERIFY(server_.stop());
        QVERIFY(journal->append(unit(QStringLiteral("AAAA00000005"))));
        QVERIFY(journal->append(unit(QStringLiteral("AAAA00000006"))));
        QCOMPARE(journal->pending(), 2);
        QVERIFY(server_.start());
        QTRY_COMPARE_WITH_TIMEOUT(journal->pending(), 0, 20000);
        QVERIFY(log.contains(QStringLiteral("is back")));

        const QStringList mine = local_ids(local);
        QCOMPARE(mine.size(), 6);
        QStringList expected = before + mine;
        expected.sort();
        QCOMPARE(server_ids(), expected);
    }

    // A row the server took but whose mark was lost (the bench stopped between the two) goes again and
    // is stored once.
    void a_row_delivered_twice_is_stored_once() {
        use_state(QStringLiteral("bench-3"));
        const QString local = Journal::default_path();
        const int on_server = server_ids().size();
        QVERIFY(sql(local, QStringLiteral("INSERT INTO unsent (id, server) SELECT id, '%1' FROM journal")
                               .arg(server_.url())));
        QString error;
        auto journal = Journal::open(server_.url(), &error);
        QVERIFY2(journal, qPrintable(error));
        QVERIFY(journal->pending() >= 6);
        QVERIFY(journal->append(unit(QStringLiteral("AAAA00000007"))));
        QTRY_COMPARE_WITH_TIMEOUT(journal->pending(), 0, 20000);
        QCOMPARE(server_ids().size(), on_server + 1);
    }
};

QTEST_GUILESS_MAIN(TestJournalServer)
#include "tst_journal_server.moc"
