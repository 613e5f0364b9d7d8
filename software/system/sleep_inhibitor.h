#pragma once

#include <QObject>
#include <QString>

class QDBusPendingCallWatcher;

// Keeps the system from sleeping, shutting down or going idle while an upgrade runs: a "block" inhibitor
// lock of logind, taken over the system bus and held as the file descriptor that logind hands out;
// closing it releases the lock. Without a system bus or logind it does nothing and says so once in the
// log. Main thread only; the call to logind never blocks the window.
class SleepInhibitor : public QObject {
    Q_OBJECT

public:
    explicit SleepInhibitor(QString who, QObject* parent = nullptr);
    ~SleepInhibitor() override;

    // Takes the lock unless it is held or asked for already.
    void hold(const QString& why);
    // Releases the lock at once; a lock still on its way is released as soon as it arrives.
    void release();
    // Holds the lock while an upgrade is under way, and releases it when it no longer is.
    void holdWhile(bool underWay, const QString& why);
    // The lock is held now.
    bool held() const { return fd >= 0; }

signals:
    // The lock was taken or released.
    void heldChanged(bool held);

private:
    void answered(QDBusPendingCallWatcher* call);
    void unavailable(const QString& why);

    QString who;
    int fd = -1;
    bool wanted = false;
    QDBusPendingCallWatcher* pending = nullptr;
    bool unavailableLogged = false;
};
