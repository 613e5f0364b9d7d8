#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>

#include <memory>

class JournalSender;
class QThread;
class QTimer;

// One unit's outcome at the bench: one row of the journal. Fields left empty where the journal can
// fill them (station, program_version, id, time) are filled by Journal::append.
struct JournalEntry {
    QDateTime time;    // when the outcome was known; kept in UTC, ISO 8601 with milliseconds
    QString station;   // the bench's host name
    QString port_path; // the unit's USB port path, "1-1.2"
    QString serial;
    QString product;
    QString from_revision; // installed before
    QString to_revision;   // installed after (or offered, when it failed)
    QString result;        // how it ended: "upgraded", "up to date", "failed", "not offered", ...
    QString cause;         // why, where it did not end in "done"
    qint64 duration_ms = 0;
    QString program_version; // this program's version
    QString firmware_digest; // SHA-256 of the carried firmware, lower-case hex
    QString id;              // a UUID: the key that makes sending a row to a server idempotent
};

// How a journal is opened.
struct JournalOptions {
    // The journal of simulated units: by default a file apart from the real one's, and never a server.
    bool simulated = false;
    // Only to be read (the export): nothing is made, moved or removed, and no server is reached.
    bool read_only = false;
};

// The bench journal: every unit's outcome as one row, through QtSql.
//
// Locally it is an SQLite database, by default $XDG_STATE_HOME/veltaro-upgrade/journal.sqlite. With a
// server ("postgresql://user@host[:port]/database[?sslmode=…&connect_timeout=…]") every row is written to
// the local database first and then, on a thread of the journal's own, to the server's table of the same
// schema (created there when missing). A row the server did not take waits locally, marked unsent, and
// goes with the next attempt (after each append, every retry interval, and when the journal is opened
// again with that server); its UUID makes a second delivery of a row a no-op on the server. So no row is
// lost and none is stored twice. The address never holds the password: libpq finds it (~/.pgpass,
// PGPASSFILE, PGPASSWORD). docs/journal.md describes the schema.
//
// Use a Journal from the thread that opened it.
class Journal : public QObject {
    Q_OBJECT
public:
    // target: empty for the default SQLite file; "postgresql://…" (or "postgres://…", the scheme in any
    // case) for a server with the default SQLite file as the local store; anything else is the path of an
    // SQLite file. Returns null, with the reason in `error`, when the journal cannot be used: a target
    // refused (see refusal()), a file of a newer schema (refused, never changed), a file another program
    // holds busy for longer than the busy timeout (left as it is: try again). Only a file that SQLite
    // finds is no database, or damaged, is moved aside and a new one started.
    static std::unique_ptr<Journal> open(const QString& target, QString* error, JournalOptions options = {});
    // Waits at most close_wait_ms for a send under way (a server that stops answering is let go: its
    // connection is shut); what did not go stays marked in the local journal for the next start.
    ~Journal() override;

    // Keeps the row locally and, with a server, starts sending it. False (and logged) only when not
    // even the local database could keep it.
    bool append(const JournalEntry& entry);
    // Rows that wait for the server; always 0 without one.
    int pending() const;
    // Every row of the local journal, oldest first, as CSV (RFC 4180: a header line, fields quoted
    // where they hold a comma, a quote or a line break, CRLF line ends, UTF-8; a field a spreadsheet
    // would run as a formula begins with '), written atomically.
    bool export_csv(const QString& path, QString* error) const;

    QString local_path() const { return local_path_; }
    // The server as "postgresql://user@host:port/database" (no password); empty without one.
    QString server() const { return server_; }
    // How long after a failed attempt the next one starts (default 10 s).
    void set_retry_interval(int ms);

    // True for a server's address: "postgresql://…" or "postgres://…", the scheme in any case.
    static bool is_server(const QString& target);
    // Why `target` may not be used at all, before anything is opened; empty when it may. A server's
    // address that holds a password (every user of the computer could read it in the process list) or,
    // for simulated units, a server at all.
    static QString refusal(const QString& target, bool simulated);
    // $XDG_STATE_HOME/veltaro-upgrade/journal.sqlite (by default ~/.local/state/veltaro-upgrade/…), for
    // simulated units in its "simulator" directory; empty when there is no state directory.
    static QString default_path(bool simulated = false);
    // The version of the schema this program writes; a journal of another version is refused.
    static constexpr int schema_version = 1;
    // The columns in the order of the table and of the CSV export.
    static const QStringList& columns();
    // How long closing waits for a send under way (ms).
    static int close_wait_ms;
    // How long a send may wait for the server's answers before its connection is cut (ms): a server that
    // takes a statement and never answers (its backend hung) holds the rows no longer; the next attempt
    // makes a new connection.
    static int send_limit_ms;
    // How long the local journal is waited for while another program holds it (ms).
    static int busy_timeout_ms;

signals:
    // Emitted when the number of rows that wait for the server may have changed.
    void pending_changed(int pending);

private:
    Journal() = default;

    QString local_path_;
    QString connection_;
    QString server_;
    QThread* thread_ = nullptr;
    JournalSender* sender_ = nullptr;
    QTimer* watchdog_ = nullptr;
};
