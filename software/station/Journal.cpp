#include "station/Journal.h"

#include "files/StateDir.h"
#include "version.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSysInfo>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>
#include <QVariant>

namespace {

// Where the server's schema is made: benches that start together must not make it twice.
constexpr qint64 schema_lock_key = 0x56656c4a726e6c; // "VelJrnl"

QString utc_text(const QDateTime& time) {
    return time.toUTC().toString(Qt::ISODateWithMs);
}

struct Server {
    QString host, user, password, database, options;
    int port = 5432;
    QString shown; // without the password
};

bool parse_server(const QString& target, Server* s, QString* error) {
    const QUrl url(target, QUrl::StrictMode);
    const QString database = url.path().mid(1);
    if (!url.isValid() || url.host().isEmpty() || database.isEmpty() || database.contains(QLatin1Char('/'))) {
        *error =
            QStringLiteral("\"%1\" is not a server address of the form postgresql://user@host:port/database")
                .arg(url.toString(QUrl::RemovePassword));
        return false;
    }
    s->host = url.host();
    s->port = url.port(5432);
    s->user = url.userName();
    s->password = url.password();
    s->database = database;
    // libpq's own options pass through. Without limits a server that does not answer, or a network that
    // drops it halfway, holds a send (and the bench's closing) for many minutes.
    QStringList options, given;
    for (const auto& [key, value] : QUrlQuery(url).queryItems(QUrl::FullyDecoded)) {
        options << key + QLatin1Char('=') + value;
        given << key;
    }
    if (!given.contains(QLatin1String("connect_timeout")))
        options << QStringLiteral("connect_timeout=5");
    if (!given.contains(QLatin1String("tcp_user_timeout")))
        options << QStringLiteral("tcp_user_timeout=15000");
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
// which server.
bool ensure_schema(QSqlDatabase& db, bool server, QString* error) {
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
    if (ok && !server)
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

// Opens the local SQLite journal as connection `name`, its directory made (0700) where missing. A file
// that is not a database is moved aside, logged, and a new journal started: the bench goes on.
bool open_local(const QString& path, const QString& name, QString* error) {
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QSQLITE"))) {
        *error = QStringLiteral("the Qt SQLite driver is missing (package libqt5sql5-sqlite)");
        return false;
    }
    if (!Files::ensure_state_directory(QFileInfo(path).absolutePath(), error))
        return false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(path);
            db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
            if (!db.open()) {
                *error = db.lastError().text();
            } else {
                QSqlQuery q(db);
                if (q.exec(QStringLiteral("SELECT count(*) FROM sqlite_master"))) {
                    q.finish();
                    // A journal that is not ours is left exactly as it is.
                    if (!ensure_schema(db, false, error))
                        return false;
                    // WAL: the sending thread reads while the bench writes.
                    if (q.exec(QStringLiteral("PRAGMA journal_mode=WAL")))
                        return true;
                }
                *error = q.lastError().text();
            }
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
        if (attempt > 0 || !QFileInfo(path).isFile())
            return false;
        const QString aside = path + QStringLiteral(".damaged-") +
                              QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddTHHmmss"));
        if (!QFile::rename(path, aside))
            return false;
        QFile::remove(path + QStringLiteral("-wal"));
        QFile::remove(path + QStringLiteral("-shm"));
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

public slots:
    void send() {
        if (!ready_ && !start()) {
            retry_later(local_error_);
            return;
        }
        int sent = 0;
        for (;;) {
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

    // Ends the connections in the thread that made them.
    void stop() {
        delete retry_;
        retry_ = nullptr;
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
        if (!QSqlDatabase::contains(local_) && !open_local(local_path_, local_, &local_error_))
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

    bool connect_server(QString* error) {
        QSqlDatabase db = QSqlDatabase::contains(remote_)
                              ? QSqlDatabase::database(remote_, false)
                              : QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), remote_);
        if (db.isOpen())
            return true;
        db.setHostName(server_.host);
        db.setPort(server_.port);
        db.setUserName(server_.user);
        db.setPassword(server_.password);
        db.setDatabaseName(server_.database);
        db.setConnectOptions(server_.options);
        if (!db.open()) {
            *error = db.lastError().text();
            return false;
        }
        if (!ensure_schema(db, true, error)) {
            *error = QStringLiteral("the server's journal cannot be used: ") + *error;
            db.close();
            return false;
        }
        return true;
    }

    // One transaction per batch; a row the server already holds (sent before its mark was kept) is
    // passed over.
    bool deliver(const QVector<QVector<QVariant>>& rows, QString* error) {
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
        db.close();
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

    void retry_later(const QString& problem) {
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
};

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

QString Journal::default_path() {
    const QString dir = Files::state_directory();
    return dir.isEmpty() ? QString() : dir + QStringLiteral("/journal.sqlite");
}

std::unique_ptr<Journal> Journal::open(const QString& target, QString* error) {
    QString problem;
    const bool remote =
        target.startsWith(QLatin1String("postgresql://")) || target.startsWith(QLatin1String("postgres://"));
    Server server;
    if (remote) {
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
    journal->local_path_ = remote || target.isEmpty() ? default_path() : QFileInfo(target).absoluteFilePath();
    journal->connection_ = QStringLiteral("journal-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    if (journal->local_path_.isEmpty()) {
        *error = QStringLiteral("no place for the journal (neither XDG_STATE_HOME nor HOME is set)");
        return nullptr;
    }
    if (!open_local(journal->local_path_, journal->connection_, &problem)) {
        *error = QStringLiteral("the journal \"%1\" cannot be used: %2").arg(journal->local_path_, problem);
        journal->connection_.clear();
        return nullptr;
    }
    if (remote) {
        journal->server_ = server.shown;
        journal->thread_ = new QThread;
        journal->thread_->setObjectName(QStringLiteral("journal"));
        journal->sender_ = new JournalSender(journal->local_path_, server, 10000);
        journal->sender_->moveToThread(journal->thread_);
        connect(journal->sender_, &JournalSender::pending_changed, journal.get(), &Journal::pending_changed);
        journal->thread_->start();
        // What an earlier run left for this server goes first.
        QMetaObject::invokeMethod(journal->sender_, &JournalSender::send, Qt::QueuedConnection);
    }
    return journal;
}

Journal::~Journal() {
    if (sender_) {
        QMetaObject::invokeMethod(sender_, &JournalSender::stop, Qt::BlockingQueuedConnection);
        thread_->quit();
        thread_->wait();
        delete sender_;
        delete thread_;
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
        QMetaObject::invokeMethod(sender_, &JournalSender::send, Qt::QueuedConnection);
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
