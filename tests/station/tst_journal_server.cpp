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
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <signal.h>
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
    // The backend that serves the journal's connection (the test's own connections are closed).
    qint64 journal_backend() {
        return server_value(QStringLiteral("SELECT pid FROM pg_stat_activity WHERE backend_type = 'client "
                                           "backend' AND pid <> pg_backend_pid()"))
            .toLongLong();
    }
    // Bytes that the server's side of an open connection holds unread: a statement has reached a
    // server that does not take it.
    int unread_at_server() const {
        QFile tcp(QStringLiteral("/proc/net/tcp"));
        if (!tcp.open(QIODevice::ReadOnly))
            return -1;
        int unread = 0;
        for (const QByteArray& line : tcp.readAll().split('\n')) {
            const QList<QByteArray> f = line.simplified().split(' ');
            if (f.size() > 4 && f[3] == "01" && f[1].split(':').value(1).toInt(nullptr, 16) == server_.port)
                unread += f[4].split(':').value(1).toInt(nullptr, 16);
        }
        return unread;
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

        // Away and back while the bench runs: the retry sends them without a new row. The server comes
        // back only once a send has found it away; a send that a busy machine holds until then would
        // never see it gone.
        const auto unreachable = [&log] {
            return log.lines().filter(QStringLiteral("cannot reach the server")).size();
        };
        const int away_before = unreachable();
        QVERIFY(server_.stop());
        QVERIFY(journal->append(unit(QStringLiteral("AAAA00000005"))));
        QVERIFY(journal->append(unit(QStringLiteral("AAAA00000006"))));
        QCOMPARE(journal->pending(), 2);
        QTRY_VERIFY_WITH_TIMEOUT(unreachable() > away_before, 20000);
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

    // The bench closes while the server does not answer: the closing ends (the connection of a send under
    // way is let go, a connection being made ends by its connect_timeout or is left behind once the
    // closing has waited its bound), the rows wait in the local journal, and the sends asked for meanwhile
    // were one: a server away costs one attempt, not one per row. Once the server answers again, every
    // row reaches it once.
    void closing_while_the_server_does_not_answer_data() {
        QTest::addColumn<bool>("stalled");
        QTest::addColumn<QString>("options"); // a short connect_timeout keeps the silent peer's wait short
        QTest::addColumn<int>("close_wait");  // ms the closing waits for the driver; 0: the program's own
        QTest::newRow("its backend stopped mid-send") << true << QString() << 0;
        QTest::newRow("a peer that accepts and never answers")
            << false << QStringLiteral("?connect_timeout=2") << 0;
        // The driver holds on longer than the closing waits: the journal closes without it all the same.
        QTest::newRow("a connection being made outlasts the closing")
            << false << QStringLiteral("?connect_timeout=60") << 300;
    }
    void closing_while_the_server_does_not_answer() {
        QFETCH(bool, stalled);
        QFETCH(QString, options);
        QFETCH(int, close_wait);
        // A journal of each case's own: the rows left waiting are counted.
        use_state(stalled          ? QStringLiteral("stalled")
                  : close_wait > 0 ? QStringLiteral("silent-long")
                                   : QStringLiteral("silent"));
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        const QString url =
            (stalled
                 ? server_.url()
                 : QStringLiteral("postgresql://journal@127.0.0.1:%1/postgres").arg(silent.serverPort())) +
            options;
        LogCapture log;
        QString error;
        auto journal = Journal::open(url, &error);
        QVERIFY2(journal, qPrintable(error));
        const QString local = journal->local_path();
        qint64 backend = 0;
        if (stalled) {
            QVERIFY(journal->append(unit(QStringLiteral("DDDD00000000"))));
            QTRY_COMPARE_WITH_TIMEOUT(journal->pending(), 0, 20000);
            backend = journal_backend();
            QVERIFY(backend > 0);
            QCOMPARE(::kill(pid_t(backend), SIGSTOP), 0);
        }
        for (int n = 1; n <= 9; ++n)
            QVERIFY(journal->append(unit(QStringLiteral("DDDD%1").arg(n, 8, 10, QLatin1Char('0')))));
        // The send is under way: its statement, or its request for a connection, waits for an answer.
        QTcpSocket* peer = nullptr;
        if (stalled)
            QTRY_VERIFY_WITH_TIMEOUT(unread_at_server() > 0, 20000);
        else
            QTRY_VERIFY_WITH_TIMEOUT(
                (peer = peer ? peer : silent.nextPendingConnection()) && peer->bytesAvailable() > 0, 20000);
        const int program_close_wait = Journal::close_wait_ms;
        if (close_wait > 0)
            Journal::close_wait_ms = close_wait;
        journal.reset();
        Journal::close_wait_ms = program_close_wait;
        if (stalled)
            QCOMPARE(::kill(pid_t(backend), SIGCONT), 0);
        QVERIFY2(log.contains(QStringLiteral("did not let go")) == (close_wait > 0),
                 qPrintable(log.lines().join('\n')));
        QVERIFY2(log.contains(QStringLiteral("9 result(s) wait in")), qPrintable(log.lines().join('\n')));
        QStringList waiting;
        sql(local, QStringLiteral("SELECT count(*) FROM unsent"), &waiting);
        QCOMPARE(waiting, QStringList{QStringLiteral("9")});
        if (!stalled) {
            // One attempt for the nine rows: no other connection came after the first.
            while (silent.waitForNewConnection(0)) {
            }
            QVERIFY(!silent.hasPendingConnections());
            return;
        }
        journal = Journal::open(url, &error);
        QVERIFY2(journal, qPrintable(error));
        QTRY_COMPARE_WITH_TIMEOUT(journal->pending(), 0, 20000);
        QCOMPARE(server_ids(QStringLiteral("WHERE serial LIKE 'DDDD%'")).size(), 10);
    }

    // While the bench runs, a backend that takes a statement and never answers (stopped) holds the rows
    // only until the send's limit: that connection is cut, and a new one delivers them.
    void a_stalled_backend_holds_no_rows() {
        use_state(QStringLiteral("hung"));
        const int limit = Journal::send_limit_ms;
        Journal::send_limit_ms = 1000;
        LogCapture log;
        QString error;
        auto journal = Journal::open(server_.url(), &error);
        QVERIFY2(journal, qPrintable(error));
        journal->set_retry_interval(200);
        QVERIFY(journal->append(unit(QStringLiteral("EEEE00000000"))));
        QTRY_COMPARE_WITH_TIMEOUT(journal->pending(), 0, 20000);
        const qint64 backend = journal_backend();
        QVERIFY(backend > 0);
        QCOMPARE(::kill(pid_t(backend), SIGSTOP), 0);
        for (int n = 1; n <= 3; ++n)
            QVERIFY(journal->append(unit(QStringLiteral("EEEE%1").arg(n, 8, 10, QLatin1Char('0')))));
        QTRY_COMPARE_WITH_TIMEOUT(journal->pending(), 0, 30000);
        Journal::send_limit_ms = limit;
        QCOMPARE(::kill(pid_t(backend), SIGCONT), 0);
        QVERIFY(log.contains(QStringLiteral("cannot reach the server")));
        QCOMPARE(server_ids(QStringLiteral("WHERE serial LIKE 'EEEE%'")).size(), 4);
        journal.reset();
        // The stopped backend, continued, finds its connection gone and ends.
        QTRY_COMPARE_WITH_TIMEOUT(journal_backend(), qint64(0), 20000);
    }

    // Not a check: docs/measurements.md measures with it. VELTARO_MEASURE_CLOSE=ROWS rows appended while
    // the server does not answer, then the time the journal takes to close (what the bench's closing
    // waits for): "stalled", its backend stopped (SIGSTOP) on the open connection; "unreachable", a peer
    // on 127.0.0.1 that accepts and never answers. A close still blocked after 120 s is let go by
    // continuing the backend.
    void timedClose() {
        const int rows = qEnvironmentVariableIntValue("VELTARO_MEASURE_CLOSE");
        if (rows < 1)
            QSKIP("set VELTARO_MEASURE_CLOSE to measure");
        for (const char* how : {"stalled", "unreachable"}) {
            const bool stalled = qstrcmp(how, "stalled") == 0;
            use_state(QStringLiteral("measure-") + QLatin1String(how));
            QTcpServer silent;
            QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
            const QString url =
                stalled
                    ? server_.url()
                    : QStringLiteral("postgresql://journal@127.0.0.1:%1/postgres").arg(silent.serverPort());
            QString error;
            auto journal = Journal::open(url, &error);
            QVERIFY2(journal, qPrintable(error));
            qint64 backend = 0;
            if (stalled) {
                QVERIFY(journal->append(unit(QStringLiteral("CCCC00000000"))));
                QTRY_COMPARE_WITH_TIMEOUT(journal->pending(), 0, 20000);
                backend = server_value(QStringLiteral("SELECT pid FROM pg_stat_activity WHERE backend_type = "
                                                      "'client backend' AND pid <> pg_backend_pid()"))
                              .toLongLong();
                QVERIFY(backend > 0);
                QCOMPARE(::kill(pid_t(backend), SIGSTOP), 0);
            }
            for (int n = 1; n <= rows; ++n)
                QVERIFY(journal->append(unit(QStringLiteral("CCCC%1").arg(n, 8, 10, QLatin1Char('0')))));
            std::mutex m;
            std::condition_variable done;
            bool closed = false, let_go = false;
            std::thread watchdog([&] {
                std::unique_lock<std::mutex> lock(m);
                if (!done.wait_for(lock, std::chrono::seconds(120), [&] { return closed; }) && backend) {
                    let_go = true;
                    ::kill(pid_t(backend), SIGCONT);
                }
            });
            QElapsedTimer clock;
            clock.start();
            journal.reset();
            const qint64 ms = clock.elapsed();
            {
                std::lock_guard<std::mutex> lock(m);
                closed = true;
            }
            done.notify_all();
            watchdog.join();
            if (backend && !let_go)
                ::kill(pid_t(backend), SIGCONT);
            std::printf("close %s, %d rows: %lld ms%s\n", how, rows, static_cast<long long>(ms),
                        let_go ? " (still blocked after 120 s: the backend was continued)" : "");
            std::fflush(stdout);
        }
    }
};

QTEST_GUILESS_MAIN(TestJournalServer)
#include "tst_journal_server.moc"
