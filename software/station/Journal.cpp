#include "station/Journal.h"

#include "files/StateDir.h"
#include "version.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QSysInfo>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>
#include <QVariant>

#include <algorithm>
#include <atomic>
#include <chrono>

#ifdef UPGRADE_HAVE_LIBPQ
#include <libpq-fe.h>
#include <sys/socket.h>
#endif

namespace {

// Where the server's schema is made: benches that start together must not make it twice.
constexpr qint64 schema_lock_key = 0x56656c4a726e6c; // "VelJrnl"

QString utc_text(const QDateTime& time) {
    return time.toUTC().toString(Qt::ISODateWithMs);
}

struct Server {
    QString host, user, database, options;
    int port = 5432;
    QString shown; // "postgresql://user@host:port/database"
};

// "scheme://" at the start: an address, not a file's path.
bool has_scheme(const QString& target) {
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*://"));
    return scheme.match(target).hasMatch();
}

// Whether the address holds a password: as QUrl reads it, as libpq reads it (the user's part ends at the
// first '@' before any '/', so a '?' or '#' in a password does not end it), or as an option.
bool holds_password(const QString& target) {
    const QUrl url(target);
    if (!url.password().isEmpty() || QUrlQuery(url).hasQueryItem(QStringLiteral("password")))
        return true;
    const int from = target.indexOf(QLatin1String("://")) + 3;
    const int at = target.indexOf(QLatin1Char('@'), from);
    const int slash = target.indexOf(QLatin1Char('/'), from);
    return at >= 0 && (slash < 0 || at < slash) && target.mid(from, at - from).contains(QLatin1Char(':'));
}

// The address as it may be shown whatever it holds: what lies between the user's name and the last '@'
// (where a password would be, whichever way it is read) and the options are left out.
QString without_password(const QString& target) {
    QString shown = target;
    const int from = shown.indexOf(QLatin1String("://"));
    const int at = shown.lastIndexOf(QLatin1Char('@'));
    const int colon = shown.indexOf(QLatin1Char(':'), from + 3);
    if (from >= 0 && at >= 0 && colon >= 0 && colon < at)
        shown = shown.left(colon) + shown.mid(at);
    return shown.section(QLatin1Char('?'), 0, 0);
}

// A value for libpq's connection string: quoted, so that blanks and quotes in it stay its own.
QString conninfo_value(QString value) {
    value.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    value.replace(QLatin1Char('\''), QLatin1String("\\'"));
    return QLatin1Char('\'') + value + QLatin1Char('\'');
}

bool parse_server(const QString& target, Server* s, QString* error) {
    const QUrl url(target, QUrl::StrictMode);
    const QString database = url.path().mid(1);
    if (!url.isValid() || url.host().isEmpty() || database.isEmpty() || database.contains(QLatin1Char('/'))) {
        *error =
            QStringLiteral("\"%1\" is not a server address of the form postgresql://user@host:port/database")
                .arg(without_password(target));
        return false;
    }
    s->host = url.host();
    s->port = url.port(5432);
    s->user = url.userName();
    s->database = database;
    // libpq's own options pass through. A server or network that stops answering must not hold a send,
    // and the bench's closing, for long: the connection is given up after connect_timeout, data the
    // server does not acknowledge after tcp_user_timeout, an idle connection whose server is gone after
    // the keepalives, and a statement the server does not finish after statement_timeout.
    QStringList options, given;
    for (const auto& [key, value] : QUrlQuery(url).queryItems(QUrl::FullyDecoded)) {
        options << key + QLatin1Char('=') + conninfo_value(value);
        given << key;
    }
    const std::pair<const char*, const char*> limits[] = {
        {"connect_timeout", "5"},  {"tcp_user_timeout", "15000"},
        {"keepalives_idle", "30"}, {"keepalives_interval", "10"},
        {"keepalives_count", "3"}, {"options", "-c statement_timeout=15000"}};
    for (const auto& [key, value] : limits)
        if (!given.contains(QLatin1String(key)))
            options << QLatin1String(key) + QLatin1Char('=') + conninfo_value(QLatin1String(value));
    s->options = options.join(QLatin1Char(';'));
    QUrl shown = url;
    shown.setPassword(QString());
    shown.setQuery(QString());
    s->shown = shown.toString();
    return true;
}

bool run(QSqlQuery& q, const QString& sql, QString* error) {
    if (q.exec(sql))
        return true;
    *error = q.lastError().text();
    return false;
}

QString column_list() {
    return Journal::columns().join(QStringLiteral(", "));
}

QString placeholders() {
    QStringList marks;
    for (int i = 0; i < Journal::columns().size(); ++i)
        marks << QStringLiteral("?");
    return marks.join(QStringLiteral(", "));
}

// The journal table is the same on both sides; only the local database keeps which rows wait for
// which server. A journal opened to be read only is checked, never made.
bool ensure_schema(QSqlDatabase& db, bool server, bool read_only, QString* error) {
    if (!db.transaction()) {
        *error = db.lastError().text();
        return false;
    }
    QSqlQuery q(db);
    bool ok =
        !server || run(q, QStringLiteral("SELECT pg_advisory_xact_lock(%1)").arg(schema_lock_key), error);
    const QStringList tables = ok ? db.tables() : QStringList();
    if (ok && !tables.contains(QStringLiteral("schema_version"))) {
        if (tables.contains(QStringLiteral("journal"))) {
            *error = QStringLiteral("it holds a table \"journal\" without a schema version: not a journal of "
                                    "this program");
            ok = false;
        } else if (read_only) {
            *error = QStringLiteral("it holds no journal");
            ok = false;
        } else {
            ok = run(q,
                     QStringLiteral("CREATE TABLE journal (id TEXT PRIMARY KEY, time TEXT NOT NULL, "
                                    "station TEXT NOT NULL, port_path TEXT NOT NULL, serial TEXT NOT NULL, "
                                    "product TEXT NOT NULL, from_revision TEXT NOT NULL, "
                                    "to_revision TEXT NOT NULL, result TEXT NOT NULL, cause TEXT NOT NULL, "
                                    "duration_ms BIGINT NOT NULL, program_version TEXT NOT NULL, "
                                    "firmware_digest TEXT NOT NULL)"),
                     error) &&
                 run(q, QStringLiteral("CREATE INDEX journal_time ON journal (time)"), error) &&
                 run(q, QStringLiteral("CREATE TABLE schema_version (version INTEGER NOT NULL)"), error) &&
                 run(q,
                     QStringLiteral("INSERT INTO schema_version (version) VALUES (%1)")
                         .arg(Journal::schema_version),
                     error);
        }
    } else if (ok) {
        ok = run(q, QStringLiteral("SELECT version FROM schema_version"), error);
        const int version = ok && q.next() ? q.value(0).toInt() : 0;
        if (ok && version != Journal::schema_version) {
            *error = QStringLiteral("its schema version is %1, this program writes version %2")
                         .arg(version)
                         .arg(Journal::schema_version);
            ok = false;
        }
    }
    if (ok && !server && !read_only)
        ok = run(q,
                 QStringLiteral("CREATE TABLE IF NOT EXISTS unsent (id TEXT NOT NULL, server TEXT NOT NULL, "
                                "PRIMARY KEY (id, server))"),
                 error);
    q.finish();
    if (ok && db.commit())
        return true;
    if (ok)
        *error = db.lastError().text();
    db.rollback();
    return false;
}

// Who opens the local journal: the bench (makes it, sets a damaged file aside), the sending thread (the
// bench has opened it already), or the export (reads it only).
enum class Local { bench, sender, read_only };

// SQLite's own verdicts on a file: not a database (SQLITE_NOTADB), or damaged (SQLITE_CORRUPT). Busy or
// locked is another program at work, and says nothing about the file.
bool damaged_file(const QSqlError& e) {
    const QString code = e.nativeErrorCode();
    return code == QLatin1String("26") || code == QLatin1String("11");
}

QString sqlite_problem(const QSqlError& e) {
    const QString code = e.nativeErrorCode();
    if (code == QLatin1String("5") || code == QLatin1String("6"))
        return QStringLiteral("another program holds it busy (%1); nothing was changed: try again once it "
                              "is done")
            .arg(e.text());
    return e.text();
}

// Opens the local SQLite journal as connection `name`, its directory made (0700) where missing. Only a
// file that SQLite finds is no database, or damaged, is moved aside (with its write-ahead log), logged, and
// a new journal started: the bench goes on. Anything else leaves the file as it is.
bool open_local(const QString& path, const QString& name, Local use, QString* error) {
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QSQLITE"))) {
        *error = QStringLiteral("the Qt SQLite driver is missing (package libqt5sql5-sqlite)");
        return false;
    }
    if (use == Local::read_only) {
        if (!QFileInfo(path).isFile()) {
            *error = QStringLiteral("there is no journal: the bench has kept none there yet");
            return false;
        }
    } else if (!Files::ensure_state_directory(QFileInfo(path).absolutePath(), error)) {
        return false;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool damaged = false;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(path);
            const QString busy = QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(Journal::busy_timeout_ms);
            db.setConnectOptions(use == Local::read_only ? QStringLiteral("QSQLITE_OPEN_READONLY;") + busy
                                                         : busy);
            if (!db.open()) {
                *error = sqlite_problem(db.lastError());
            } else {
                QSqlQuery q(db);
                if (!q.exec(QStringLiteral("SELECT count(*) FROM sqlite_master"))) {
                    *error = sqlite_problem(q.lastError());
                    damaged = damaged_file(q.lastError());
                } else {
                    q.finish();
                    // A journal that is not ours is left exactly as it is.
                    if (ensure_schema(db, false, use == Local::read_only, error)) {
                        // WAL: the sending thread reads while the bench writes.
                        if (use == Local::read_only || q.exec(QStringLiteral("PRAGMA journal_mode=WAL")))
                            return true;
                        *error = sqlite_problem(q.lastError());
                    }
                }
            }
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
        if (!damaged || use != Local::bench || attempt > 0)
            return false;
        const QString aside = path + QStringLiteral(".damaged-") +
                              QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddTHHmmss"));
        if (!QFile::rename(path, aside))
            return false;
        for (const char* log : {"-wal", "-shm"})
            if (QFileInfo::exists(path + QLatin1String(log)))
                QFile::rename(path + QLatin1String(log), aside + QLatin1String(log));
        qWarning().noquote() << "Journal:" << path << "cannot be read (" + *error + "); kept as" << aside
                             << "and a new journal started";
    }
    return false;
}

void bind_entry(QSqlQuery& q, const JournalEntry& e) {
    for (const QVariant& v :
         {QVariant(e.id), QVariant(utc_text(e.time)), QVariant(e.station), QVariant(e.port_path),
          QVariant(e.serial), QVariant(e.product), QVariant(e.from_revision), QVariant(e.to_revision),
          QVariant(e.result), QVariant(e.cause), QVariant(e.duration_ms), QVariant(e.program_version),
          QVariant(e.firmware_digest)})
        // NOT NULL columns: an empty text is stored as an empty text.
        q.addBindValue(v.type() == QVariant::String && v.toString().isNull() ? QVariant(QLatin1String(""))
                                                                             : v);
}

QByteArray csv_field(const QString& text) {
    QByteArray bytes = text.toUtf8();
    // A spreadsheet runs a cell that begins so as a formula; the fields hold the units' own strings (a
    // revision read from the flash), which stay text.
    if (!bytes.isEmpty() && QByteArray("=+-@\t\r").contains(bytes.at(0)))
        bytes.prepend('\'');
    if (bytes.contains(',') || bytes.contains('"') || bytes.contains('\n') || bytes.contains('\r')) {
        bytes.replace("\"", "\"\"");
        bytes = '"' + bytes + '"';
    }
    return bytes;
}

} // namespace

// Sends the rows that wait for the server, on the journal's thread: a server that does not answer never
// holds the bench.
class JournalSender : public QObject {
    Q_OBJECT
public:
    JournalSender(QString local_path, Server server, int retry_ms)
        : local_path_(std::move(local_path)), server_(std::move(server)), retry_ms_(retry_ms) {
        const QString tag = QUuid::createUuid().toString(QUuid::WithoutBraces);
        local_ = QStringLiteral("journal-send-local-") + tag;
        remote_ = QStringLiteral("journal-server-") + tag;
    }

    // Any thread: a send. Asked again before it has begun, it is still one send.
    void ask() {
        if (!asked_.exchange(true))
            QMetaObject::invokeMethod(this, &JournalSender::send, Qt::QueuedConnection);
    }

    // Any thread: no send begins any more, and one under way on an open connection ends at once (its
    // socket is shut: the driver's wait for an answer returns). A connection being made ends by its
    // connect_timeout.
    void interrupt() {
        stopping_ = true;
        cut();
    }

    // Any thread: a send that has waited for the server for longer than `limit_ms` fails, its connection
    // cut, and goes again with the next attempt.
    void cut_if_stalled(qint64 limit_ms) {
        const qint64 since = sending_since_.load();
        if (since != 0 && now_ms() - since > limit_ms)
            cut();
    }

public slots:
    void send() {
        asked_ = false;
        if (stopping_)
            return;
        if (!ready_ && !start()) {
            retry_later(local_error_);
            return;
        }
        int sent = 0;
        while (!stopping_) {
            QVector<QVector<QVariant>> rows;
            {
                QSqlQuery q(QSqlDatabase::database(local_, false));
                q.prepare(QStringLiteral(
                              "SELECT %1 FROM journal WHERE id IN (SELECT id FROM unsent WHERE server = ?) "
                              "ORDER BY time, id LIMIT 200")
                              .arg(column_list()));
                q.addBindValue(server_.shown);
                if (!q.exec()) {
                    retry_later(q.lastError().text());
                    return;
                }
                while (q.next()) {
                    QVector<QVariant> row;
                    for (int i = 0; i < Journal::columns().size(); ++i)
                        row << q.value(i);
                    rows << row;
                }
            }
            if (rows.isEmpty())
                break;
            QString problem;
            if (!deliver(rows, &problem)) {
                retry_later(problem);
                emit pending_changed(pending());
                return;
            }
            if (!mark_sent(rows, &problem)) {
                retry_later(problem);
                return;
            }
            sent += rows.size();
        }
        if (away_ && sent > 0)
            qInfo().noquote() << "Journal: server" << server_.shown << "is back;" << sent
                              << "waiting result(s) sent";
        away_ = false;
        if (sent > 0)
            emit pending_changed(pending());
    }

    // Ends the connections in the thread that made them (at the thread's end).
    void stop() {
        delete retry_;
        retry_ = nullptr;
        close_server();
        for (const QString& name : {local_, remote_}) {
            if (QSqlDatabase::contains(name)) {
                QSqlDatabase::database(name, false).close();
                QSqlDatabase::removeDatabase(name);
            }
        }
        ready_ = false;
    }

    void set_retry_interval(int ms) { retry_ms_ = ms; }

signals:
    void pending_changed(int pending);

private:
    bool start() {
        if (!QSqlDatabase::contains(local_) && !open_local(local_path_, local_, Local::sender, &local_error_))
            return false;
        retry_ = new QTimer(this);
        retry_->setSingleShot(true);
        connect(retry_, &QTimer::timeout, this, &JournalSender::send);
        ready_ = true;
        return true;
    }

    int pending() {
        QSqlQuery q(QSqlDatabase::database(local_, false));
        q.prepare(QStringLiteral("SELECT count(*) FROM unsent WHERE server = ?"));
        q.addBindValue(server_.shown);
        return q.exec() && q.next() ? q.value(0).toInt() : -1;
    }

    static qint64 now_ms() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    void cut() {
        QMutexLocker lock(&socket_mutex_);
#ifdef UPGRADE_HAVE_LIBPQ
        if (socket_ >= 0)
            ::shutdown(socket_, SHUT_RDWR);
#endif
    }

    // The socket of an open connection, for cut(); its number is given up only under the lock, so that a
    // socket that has since got the same number is never shut.
    void keep_socket(const QSqlDatabase& db) {
#ifdef UPGRADE_HAVE_LIBPQ
        const QVariant handle = db.driver()->handle();
        if (handle.isValid() && qstrcmp(handle.typeName(), "PGconn*") == 0)
            if (PGconn* connection = *static_cast<PGconn* const*>(handle.constData())) {
                QMutexLocker lock(&socket_mutex_);
                socket_ = PQsocket(connection);
                if (stopping_ && socket_ >= 0)
                    ::shutdown(socket_, SHUT_RDWR);
            }
#else
        Q_UNUSED(db);
#endif
    }

    void close_server() {
        QMutexLocker lock(&socket_mutex_);
        socket_ = -1;
        if (QSqlDatabase::contains(remote_))
            QSqlDatabase::database(remote_, false).close();
    }

    bool connect_server(QString* error) {
        QSqlDatabase db = QSqlDatabase::contains(remote_)
                              ? QSqlDatabase::database(remote_, false)
                              : QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), remote_);
        if (db.isOpen())
            return true;
        db.setHostName(server_.host);
        db.setPort(server_.port);
        db.setUserName(server_.user);
        db.setDatabaseName(server_.database);
        db.setConnectOptions(server_.options);
        if (!db.open()) {
            *error = db.lastError().text();
            return false;
        }
        keep_socket(db);
        if (stopping_) {
            *error = QStringLiteral("the journal closes");
            close_server();
            return false;
        }
        if (!ensure_schema(db, true, false, error)) {
            *error = QStringLiteral("the server's journal cannot be used: ") + *error;
            close_server();
            return false;
        }
        return true;
    }

    // One transaction per batch; a row the server already holds (sent before its mark was kept) is
    // passed over.
    bool deliver(const QVector<QVector<QVariant>>& rows, QString* error) {
        sending_since_ = now_ms();
        const bool delivered = deliver_batch(rows, error);
        sending_since_ = 0;
        return delivered;
    }

    bool deliver_batch(const QVector<QVector<QVariant>>& rows, QString* error) {
        if (!connect_server(error))
            return false;
        QSqlDatabase db = QSqlDatabase::database(remote_, false);
        bool ok = db.transaction();
        {
            QSqlQuery q(db);
            ok = ok &&
                 q.prepare(QStringLiteral("INSERT INTO journal (%1) VALUES (%2) ON CONFLICT (id) DO NOTHING")
                               .arg(column_list(), placeholders()));
            for (int r = 0; ok && r < rows.size(); ++r) {
                for (const QVariant& v : rows[r])
                    q.addBindValue(v);
                ok = q.exec();
            }
            if (!ok)
                *error = q.lastError().isValid() ? q.lastError().text() : db.lastError().text();
        }
        if (ok && db.commit())
            return true;
        if (ok)
            *error = db.lastError().text();
        db.rollback();
        // The connection may be dead: the next attempt makes a new one.
        close_server();
        return false;
    }

    bool mark_sent(const QVector<QVector<QVariant>>& rows, QString* error) {
        QSqlDatabase db = QSqlDatabase::database(local_, false);
        bool ok = db.transaction();
        {
            QSqlQuery q(db);
            ok = ok && q.prepare(QStringLiteral("DELETE FROM unsent WHERE id = ? AND server = ?"));
            for (int r = 0; ok && r < rows.size(); ++r) {
                q.addBindValue(rows[r][0]);
                q.addBindValue(server_.shown);
                ok = q.exec();
            }
            if (!ok)
                *error = q.lastError().text();
        }
        if (ok && db.commit())
            return true;
        db.rollback();
        return false;
    }

    // A send that failed because the journal closes is no news: the closing says what waits.
    void retry_later(const QString& problem) {
        if (stopping_)
            return;
        if (!away_)
            qWarning().noquote() << "Journal: results cannot reach the server" << server_.shown
                                 << "(" + problem + ");"
                                 << "they wait in" << local_path_ << "and are sent when it answers";
        away_ = true;
        if (retry_ && !retry_->isActive())
            retry_->start(retry_ms_);
    }

    QString local_path_;
    Server server_;
    int retry_ms_;
    QString local_, remote_, local_error_;
    QTimer* retry_ = nullptr;
    bool ready_ = false;
    bool away_ = false;
    std::atomic<bool> asked_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<qint64> sending_since_{0}; // monotonic ms; 0 while no send waits for the server
    QMutex socket_mutex_;
    int socket_ = -1;
};

int Journal::close_wait_ms = 6000;
int Journal::send_limit_ms = 30000;
int Journal::busy_timeout_ms = 10000;

const QStringList& Journal::columns() {
    static const QStringList names{QStringLiteral("id"),
                                   QStringLiteral("time"),
                                   QStringLiteral("station"),
                                   QStringLiteral("port_path"),
                                   QStringLiteral("serial"),
                                   QStringLiteral("product"),
                                   QStringLiteral("from_revision"),
                                   QStringLiteral("to_revision"),
                                   QStringLiteral("result"),
                                   QStringLiteral("cause"),
                                   QStringLiteral("duration_ms"),
                                   QStringLiteral("program_version"),
                                   QStringLiteral("firmware_digest")};
    return names;
}

QString Journal::default_path(bool simulated) {
    const QString dir = Files::state_directory();
    if (dir.isEmpty())
        return QString();
    // Simulated units are no real units: their rows are kept apart, as their upgrade records are.
    return dir +
           (simulated ? QStringLiteral("/simulator/journal.sqlite") : QStringLiteral("/journal.sqlite"));
}

bool Journal::is_server(const QString& target) {
    const QString scheme = target.section(QLatin1String("://"), 0, 0).toLower();
    return target.contains(QLatin1String("://")) &&
           (scheme == QLatin1String("postgresql") || scheme == QLatin1String("postgres"));
}

QString Journal::refusal(const QString& target, bool simulated) {
    if (!is_server(target))
        return QString();
    if (holds_password(target))
        return QStringLiteral(
            "the server's address holds a password, which every user of this computer can read in the "
            "process list. Give the address without it; libpq then takes the password from ~/.pgpass (a line "
            "host:port:database:user:password, mode 0600), from the file that PGPASSFILE names, or from "
            "PGPASSWORD.");
    if (simulated)
        return QStringLiteral("simulated units are not journaled on a server; without --journal they have a "
                              "journal of their own, apart from the real one");
    return QString();
}

std::unique_ptr<Journal> Journal::open(const QString& target, QString* error, JournalOptions options) {
    QString problem = refusal(target, options.simulated);
    if (!problem.isEmpty()) {
        *error = problem;
        return nullptr;
    }
    const bool remote = is_server(target);
    if (!remote && has_scheme(target)) {
        *error = QStringLiteral("\"%1\" is neither an SQLite file nor a server address of the form "
                                "postgresql://user@host:port/database")
                     .arg(without_password(target));
        return nullptr;
    }
    // Reading the local journal needs no server.
    const bool sends = remote && !options.read_only;
    Server server;
    if (sends) {
        if (!parse_server(target, &server, &problem)) {
            *error = problem;
            return nullptr;
        }
        if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL"))) {
            *error = QStringLiteral("the Qt PostgreSQL driver is missing (package libqt5sql5-psql)");
            return nullptr;
        }
    }
    std::unique_ptr<Journal> journal(new Journal);
    journal->local_path_ =
        remote || target.isEmpty() ? default_path(options.simulated) : QFileInfo(target).absoluteFilePath();
    journal->connection_ = QStringLiteral("journal-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    if (journal->local_path_.isEmpty()) {
        *error = QStringLiteral("no place for the journal (neither XDG_STATE_HOME nor HOME is set)");
        return nullptr;
    }
    if (!open_local(journal->local_path_, journal->connection_,
                    options.read_only ? Local::read_only : Local::bench, &problem)) {
        *error = QStringLiteral("the journal \"%1\" cannot be used: %2").arg(journal->local_path_, problem);
        journal->connection_.clear();
        return nullptr;
    }
    if (sends) {
        journal->server_ = server.shown;
        journal->thread_ = new QThread;
        journal->thread_->setObjectName(QStringLiteral("journal"));
        journal->sender_ = new JournalSender(journal->local_path_, server, 10000);
        journal->sender_->moveToThread(journal->thread_);
        connect(journal->sender_, &JournalSender::pending_changed, journal.get(), &Journal::pending_changed);
        connect(journal->thread_, &QThread::finished, journal->sender_, &JournalSender::stop,
                Qt::DirectConnection);
        journal->thread_->start();
        // The sending thread cannot watch itself while the driver holds it.
        journal->watchdog_ = new QTimer(journal.get());
        journal->watchdog_->setInterval(std::max(100, send_limit_ms / 4));
        connect(journal->watchdog_, &QTimer::timeout, journal.get(),
                [sender = journal->sender_] { sender->cut_if_stalled(send_limit_ms); });
        journal->watchdog_->start();
        // What an earlier run left for this server goes first.
        journal->sender_->ask();
    }
    return journal;
}

Journal::~Journal() {
    delete watchdog_;
    if (sender_) {
        sender_->interrupt();
        thread_->quit();
        if (thread_->wait(close_wait_ms)) {
            delete sender_;
            delete thread_;
        } else {
            // Blocked in the driver where nothing can end it: left to the end of the process.
            qWarning().noquote() << "Journal: the server" << server_ << "did not let go within"
                                 << close_wait_ms << "ms; the journal closes without it";
        }
        const int waiting = pending();
        if (waiting > 0)
            qInfo().noquote() << "Journal:" << waiting << "result(s) wait in" << local_path_
                              << "for the server" << server_ << "and are sent at the next start";
    }
    if (!connection_.isEmpty()) {
        QSqlDatabase::database(connection_, false).close();
        QSqlDatabase::removeDatabase(connection_);
    }
}

void Journal::set_retry_interval(int ms) {
    if (sender_)
        QMetaObject::invokeMethod(
            sender_, [s = sender_, ms] { s->set_retry_interval(ms); }, Qt::QueuedConnection);
}

bool Journal::append(const JournalEntry& entry) {
    JournalEntry e = entry;
    if (e.id.isEmpty())
        e.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    if (!e.time.isValid())
        e.time = QDateTime::currentDateTimeUtc();
    if (e.station.isEmpty())
        e.station = QSysInfo::machineHostName();
    if (e.program_version.isEmpty())
        e.program_version = QStringLiteral(UPGRADE_VERSION);

    QSqlDatabase db = QSqlDatabase::database(connection_, false);
    bool ok = db.transaction();
    QString problem;
    {
        QSqlQuery q(db);
        ok = ok &&
             q.prepare(
                 QStringLiteral("INSERT INTO journal (%1) VALUES (%2)").arg(column_list(), placeholders()));
        if (ok) {
            bind_entry(q, e);
            ok = q.exec();
        }
        if (ok && !server_.isEmpty()) {
            ok = q.prepare(QStringLiteral("INSERT INTO unsent (id, server) VALUES (?, ?)"));
            q.addBindValue(e.id);
            q.addBindValue(server_);
            ok = ok && q.exec();
        }
        if (!ok)
            problem = q.lastError().isValid() ? q.lastError().text() : db.lastError().text();
    }
    if (ok && !db.commit()) {
        ok = false;
        problem = db.lastError().text();
    }
    if (!ok) {
        db.rollback();
        qWarning().noquote() << "Journal: the result of" << e.serial << "on" << e.port_path
                             << "cannot be kept in" << local_path_ << "(" + problem + ")";
        return false;
    }
    if (sender_) {
        emit pending_changed(pending());
        sender_->ask();
    }
    return true;
}

int Journal::pending() const {
    if (server_.isEmpty())
        return 0;
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    q.prepare(QStringLiteral("SELECT count(*) FROM unsent WHERE server = ?"));
    q.addBindValue(server_);
    return q.exec() && q.next() ? q.value(0).toInt() : 0;
}

bool Journal::export_csv(const QString& path, QString* error) const {
    QByteArray csv;
    for (const QString& c : columns())
        csv += (csv.isEmpty() ? "" : ",") + c.toUtf8();
    csv += "\r\n";
    {
        QSqlQuery q(QSqlDatabase::database(connection_, false));
        q.setForwardOnly(true);
        if (!q.exec(QStringLiteral("SELECT %1 FROM journal ORDER BY time, id").arg(column_list()))) {
            *error = QStringLiteral("the journal \"%1\" cannot be read: %2")
                         .arg(local_path_, q.lastError().text());
            return false;
        }
        while (q.next()) {
            for (int i = 0; i < columns().size(); ++i)
                csv += (i ? "," : "") + csv_field(q.value(i).toString());
            csv += "\r\n";
        }
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(csv) != csv.size() || !file.commit()) {
        *error = QStringLiteral("cannot write \"%1\": %2").arg(path, file.errorString());
        file.cancelWriting();
        return false;
    }
    return true;
}

#include "Journal.moc"
