/*
 * Takes and drops logind's inhibitor lock over the system bus. hold() sends an asynchronous
 * Inhibit call; answered() keeps a duplicate of the descriptor it returns; release() closes that
 * descriptor. `wanted` records the latest request, so a release made while the call is on its way
 * takes effect as soon as the answer arrives. `pending` stops a second hold() from sending another
 * call in the meantime.
 */
#include "system/sleep_inhibitor.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QDebug>

#include <fcntl.h>
#include <unistd.h>

namespace {

const QString service = QStringLiteral("org.freedesktop.login1");
const QString path = QStringLiteral("/org/freedesktop/login1");
const QString interface = QStringLiteral("org.freedesktop.login1.Manager");
// logind answers at once; a bus that does not answer must not hold up the upgrade's start for long.
constexpr int call_timeout_ms = 5000;

} // namespace

SleepInhibitor::SleepInhibitor(QString who, QObject* parent) : QObject(parent), who(std::move(who)) {}

SleepInhibitor::~SleepInhibitor() {
    release();
}

void SleepInhibitor::hold(const QString& why) {
    // This is set before the early return, so a hold() that follows a release() during a pending
    // call still keeps the lock when it arrives.
    wanted = true;
    if (held() || pending)
        return;
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        unavailable(QStringLiteral("no system bus (%1)").arg(bus.lastError().message()));
        return;
    }
    if (!(bus.connectionCapabilities() & QDBusConnection::UnixFileDescriptorPassing)) {
        unavailable(QStringLiteral("the system bus passes no file descriptors"));
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("Inhibit"));
    // Inhibit takes what to block, who blocks, why, and the mode, in that order. The first
    // argument is a colon-separated list.
    call << QStringLiteral("sleep:shutdown:idle") << who << why << QStringLiteral("block");
    pending = new QDBusPendingCallWatcher(bus.asyncCall(call, call_timeout_ms), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, &SleepInhibitor::answered);
}

void SleepInhibitor::release() {
    wanted = false;
    if (!held())
        return;
    ::close(fd);
    fd = -1;
    qInfo() << "Sleep inhibitor released";
    emit heldChanged(false);
}

void SleepInhibitor::holdWhile(bool underWay, const QString& why) {
    if (underWay)
        hold(why);
    else
        release();
}

void SleepInhibitor::answered(QDBusPendingCallWatcher* call) {
    // This is cleared first, so that a hold() made from a heldChanged handler can send a new call.
    // deleteLater is used because the watcher is still this call's sender.
    pending = nullptr;
    call->deleteLater();
    const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *call;
    if (reply.isError()) {
        unavailable(QStringLiteral("logind refused or is absent (%1: %2)")
                        .arg(reply.error().name(), reply.error().message()));
        return;
    }
    // Our own copy: the reply's closes with the reply.
    const int own =
        reply.value().isValid() ? ::fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 0) : -1;
    if (own < 0) {
        unavailable(QStringLiteral("logind handed out no lock"));
        return;
    }
    fd = own;
    qInfo() << "Sleep inhibitor taken:" << who;
    emit heldChanged(true);
    // Released while the answer was on its way.
    if (!wanted)
        release();
}

void SleepInhibitor::unavailable(const QString& why) {
    // Logged only once per object, however often hold() fails.
    if (unavailableLogged)
        return;
    unavailableLogged = true;
    qInfo().noquote() << "The system may sleep during an upgrade: no inhibitor lock," << why;
}
