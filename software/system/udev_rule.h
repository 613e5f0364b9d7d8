#pragma once

#include <QString>
#include <QStringList>

#include <functional>

class QObject;

// The udev rule that gives the user access to a unit in its USB DFU boot mode, and the
// "--install-udev-rule" mode that installs it. The rule's text is packaging/70-veltaro-upgrade.rules,
// embedded as a resource so that the lone executable writes exactly what the package installs.
namespace udev_rule {

// What a user runs (as root) to install the rule: this executable's absolute path followed by
// " --install-udev-rule", the path quoted for a shell where it needs it.
QString install_command();
// The arguments of that command, for a program that starts it (pkexec) rather than a shell.
QStringList install_arguments();
// pkexec as found on PATH, so that the window can offer the command through it; empty when there is none.
// pkexec itself runs as the user; it is the program it starts that runs as root.
QString pkexec_program();

// How an installation through pkexec ended.
struct Outcome {
    enum Kind { installed, dismissed, failed };
    Kind kind = failed;
    // For `failed`: the first line that pkexec or the installer wrote to standard error, or what kept
    // pkexec from running.
    QString words;
};
// Starts pkexec with install_arguments() as a child of `owner` and calls `done` once with the outcome,
// on `owner`'s thread; the call never blocks. A child and not a detached process: pkexec refuses a
// parent that is gone, and only a parent learns its exit status. Returns false when there is no pkexec
// (then `done` is never called). Ending `owner` ends a pkexec still waiting for the password.
bool install_with_pkexec(QObject* owner, std::function<void(const Outcome&)> done);
// `text` quoted for a POSIX shell, unchanged when it needs no quoting.
QString shell_quoted(const QString& text);

// The "--install-udev-rule" mode's work, in place of the window (run as root, often without a display):
// writes the rule into <root>/etc/udev/rules.d, where root is "/" or, for a user other than root,
// $VELTARO_UDEV_ROOT, and with the real root reloads udev's rules and triggers the units already
// connected. Where the package's rule is installed it writes nothing. Says what it did on standard output
// or error; returns the exit status.
int install();

} // namespace udev_rule
