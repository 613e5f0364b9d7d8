/*
 * Keeps the program to one running copy per runtime directory, and turns SIGINT, SIGTERM and
 * SIGHUP into the same end as closing the window. A signal handler writes the signal number into a
 * socket pair, and a notifier on the main thread reads it and calls end_program. The copy that
 * holds the lock file listens on a local socket, and a later start asks it to raise its window.
 * Both parent objects to qApp, so they need the application object first.
 */
#include "app/program_life.h"

#include "app/Program.h"
#include "app/ending.h"
#include "ui/Settings.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDebug>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>

#include <sys/socket.h>
#include <unistd.h>

namespace program_life {

namespace {

// Self-pipe: the handler writes the signal's number, the main thread reads it from the other end.
int signal_pipe[2] = {-1, -1};

void on_termination_signal(int signo) {
    // This runs in signal context, so it only calls write(). errno is saved and restored because
    // write may change it under the interrupted code.
    const int saved_errno = errno;
    const char number = char(signo);
    [[maybe_unused]] const ssize_t written = ::write(signal_pipe[1], &number, 1);
    errno = saved_errno;
}

void read_signals() {
    char number = 0;
    // Drains every queued byte. The read end is nonblocking, so read fails once it is empty and
    // the loop ends.
    while (::read(signal_pipe[0], &number, 1) == 1) {
        const int signo = number;
        qInfo() << "Received signal" << signo;
        // The exit code follows the shell convention: SIGTERM (15) ends the event loop with 143.
        end_program(128 + signo);
    }
}

const QByteArray front_request = QByteArrayLiteral("front\n");
const QByteArray front_done = QByteArrayLiteral("done\n");

// Kept until the program ends, because the lock must stay held for later starts to be refused.
std::unique_ptr<QLockFile> instance_lock;

void answer_later_starts(const QString& socket_path, std::function<void()> bring_to_front) {
    auto* server = new QLocalServer(qApp);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    // We hold the lock, so a socket file there was left by a program that was killed.
    QLocalServer::removeServer(socket_path);
    if (!server->listen(socket_path)) {
        qWarning() << "Cannot listen for later starts on" << socket_path << ":" << server->errorString();
        delete server;
        return;
    }
    QObject::connect(server, &QLocalServer::newConnection, server, [server, bring_to_front] {
        while (QLocalSocket* socket = server->nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, bring_to_front] {
                if (!socket->canReadLine()) {
                    // A line longer than the request can never match it, so a sender that writes
                    // more without a newline is dropped.
                    if (socket->bytesAvailable() > front_request.size())
                        socket->abort();
                    return;
                }
                // Only the exact request raises the window and gets the reply; any other line is
                // just disconnected.
                if (socket->readLine(front_request.size() + 1) == front_request) {
                    qInfo() << "Another start of the program was refused; bringing the window to the front.";
                    bring_to_front();
                    socket->write(front_done);
                    socket->flush();
                }
                socket->disconnectFromServer();
            });
        }
    });
}

// The running program may still be starting (not listening yet, or its event loop not running yet).
bool ask_to_bring_to_front(const QString& socket_path) {
    QDeadlineTimer deadline(5000);
    QLocalSocket socket;
    while (true) {
        socket.connectToServer(socket_path);
        // A refused connection is retried every 100 ms until the shared five-second deadline.
        if (socket.waitForConnected(int(deadline.remainingTime())))
            break;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(100);
    }
    socket.write(front_request);
    QByteArray answer;
    // Collects the reply until a newline or the deadline; anything but the exact reply counts as
    // not brought forward.
    while (!answer.endsWith('\n') && socket.waitForReadyRead(int(deadline.remainingTime())))
        answer += socket.readAll();
    return answer == front_done;
}

} // namespace

void handle_termination_signals() {
    if (signal_pipe[0] >= 0)
        return;
    // CLOEXEC keeps both ends out of the tools the program starts.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, signal_pipe) != 0) {
        qWarning() << "Cannot watch for termination signals:" << std::strerror(errno);
        return;
    }
    auto* notifier = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, &read_signals);

    struct sigaction action = {};
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART lets system calls interrupted by the signal resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    for (const int signo : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction previous = {};
        // A signal already ignored, as SIGHUP is under nohup, is left ignored.
        if (::sigaction(signo, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN)
            continue;
        ::sigaction(signo, &action, nullptr);
    }
}

bool claim_single_instance(std::function<void()> bring_to_front) {
    const QString directory = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    // With no runtime directory, or on a lock error other than a held lock, the start goes on
    // unchecked.
    if (directory.isEmpty()) {
        qWarning() << "No runtime directory: a program that runs already would go unnoticed.";
        return true;
    }
    const QString lock_path = directory + QStringLiteral("/veltaro-upgrade.lock");
    const QString socket_path = directory + QStringLiteral("/veltaro-upgrade.socket");
    auto lock = std::make_unique<QLockFile>(lock_path);
    // Only a gone owner makes the lock stale, never its age.
    lock->setStaleLockTime(0);
    if (lock->tryLock(0)) {
        instance_lock = std::move(lock);
        answer_later_starts(socket_path, std::move(bring_to_front));
        return true;
    }
    if (lock->error() != QLockFile::LockFailedError) {
        qWarning() << "Cannot take the lock" << lock_path
                   << "- a program that runs already would go unnoticed; error" << lock->error();
        return true;
    }
    // A refused start still tries to raise the running window and says which happened; false ends
    // this start.
    const bool brought = ask_to_bring_to_front(socket_path);
    const QString text = program.settings.gui.text(brought ? QStringLiteral("start_alreadyRunningFront")
                                                           : QStringLiteral("start_alreadyRunning"));
    std::fprintf(stderr, "%s\n",
                 qPrintable(Settings::fill_text(text, {QStringLiteral("Veltaro Firmware Upgrade Tool")})));
    return false;
}

} // namespace program_life
