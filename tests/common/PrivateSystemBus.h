#pragma once

// A D-Bus daemon of the test's own, standing in for the system bus (DBUS_SYSTEM_BUS_ADDRESS points the
// program at it), with logind played by python3-dbusmock's template. Start it before anything in the
// process touches the system bus: Qt connects to it once per process.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDeadlineTimer>
#include <QProcess>
#include <QStringList>
#include <QThread>

class PrivateSystemBus {
public:
    ~PrivateSystemBus() {
        for (QProcess* process : {&logind_, &daemon_}) {
            process->terminate();
            process->waitForFinished(5000);
        }
    }

    // The daemon alone (with_logind false: a system bus without logind).
    bool start(bool with_logind = true) {
        daemon_.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                      QStringLiteral("--print-address=1")});
        if (!daemon_.waitForStarted(5000) || !daemon_.waitForReadyRead(5000))
            return false;
        const QByteArray address = daemon_.readLine().trimmed();
        if (address.isEmpty())
            return false;
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", address);
        if (!with_logind)
            return true;
        // Debian's python3 holds the module, whatever python3 comes first on the path.
        logind_.setProcessChannelMode(QProcess::MergedChannels);
        logind_.start(QStringLiteral("/usr/bin/python3"),
                      {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--template"),
                       QStringLiteral("logind")});
        if (!logind_.waitForStarted(5000))
            return false;
        const QDeadlineTimer deadline(20000);
        while (!deadline.hasExpired()) {
            if (call(QStringLiteral("ListInhibitors")).type() == QDBusMessage::ReplyMessage)
                return true;
            QThread::msleep(50);
        }
        return false;
    }

    // The locks logind holds, each as "what|who|why|mode".
    QStringList inhibitors() {
        QStringList out;
        const QDBusMessage reply = call(QStringLiteral("ListInhibitors"));
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return {QStringLiteral("no answer: ") + reply.errorMessage()};
        const QDBusArgument list = reply.arguments().first().value<QDBusArgument>();
        list.beginArray();
        while (!list.atEnd()) {
            QString what, who, why, mode;
            uint uid = 0, pid = 0;
            list.beginStructure();
            list >> what >> who >> why >> mode >> uid >> pid;
            list.endStructure();
            out << QStringList{what, who, why, mode}.join(QLatin1Char('|'));
        }
        list.endArray();
        return out;
    }

    // What the mock has said so far: one line per method called on it, e.g. "... Inhibit ...".
    QString logindLog() {
        log_ += QString::fromLocal8Bit(logind_.readAll());
        return log_;
    }

private:
    static QDBusMessage call(const QString& method) {
        return QDBusConnection::systemBus().call(
            QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.login1"),
                                           QStringLiteral("/org/freedesktop/login1"),
                                           QStringLiteral("org.freedesktop.login1.Manager"), method),
            QDBus::Block, 5000);
    }

    QProcess daemon_;
    QProcess logind_;
    QString log_;
};
