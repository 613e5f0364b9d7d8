/*
 * Turns a finished dfu-util run into something the user can act on. diagnose checks the run's
 * standard error against an ordered pattern table and returns the first cause that matches, and
 * log_name maps that cause to the id of its window text. short_reason picks one reason in this
 * order: time-out, stop, the last useful line of standard error, a failed start or crash, then the
 * exit code. Reason::english renders that reason as a phrase.
 */
#include "dfu/Diagnosis.h"

#include <QRegularExpression>
#include <QStringList>

#include <utility>
#include <vector>

namespace DFU {

// Cause::none maps to an empty id, so nothing is shown for it.
QString log_name(Cause cause) {
    switch (cause) {
    case Cause::none:
        return QString();
    case Cause::access_denied:
        return QStringLiteral("status_accessDenied");
    case Cause::busy:
        return QStringLiteral("status_busy");
    case Cause::two_units:
        return QStringLiteral("status_twoUnits");
    case Cause::unreadable:
        return QStringLiteral("status_unreadable");
    }
    return QString();
}

// Example: a line that ends in "Cannot open DFU device 0483:df11", with no reason after it,
// matches the second pattern and gives access_denied.
Cause diagnose(const Result& result) {
    // What the tool says on standard error, most specific first.
    static const std::vector<std::pair<QRegularExpression, Cause>> table = {
        {QRegularExpression(QStringLiteral("Cannot open DFU device 0483:df11.*LIBUSB_ERROR_ACCESS")),
         Cause::access_denied},
        // Release 0.9 names no reason; access is what keeps a listed unit closed on a desktop.
        {QRegularExpression(QStringLiteral("Cannot open DFU device 0483:df11$"),
                            QRegularExpression::MultilineOption),
         Cause::access_denied},
        {QRegularExpression(QStringLiteral("LIBUSB_ERROR_ACCESS")), Cause::access_denied},
        {QRegularExpression(QStringLiteral("LIBUSB_ERROR_BUSY")), Cause::busy},
        {QRegularExpression(QStringLiteral("More than one DFU capable USB device found")), Cause::two_units},
    };
    // The first match wins, so when standard error holds both LIBUSB_ERROR_BUSY and the
    // several-units message, busy is reported.
    for (const auto& [pattern, cause] : table)
        if (pattern.match(result.error).hasMatch())
            return cause;
    return Cause::none;
}

QString Reason::english() const {
    switch (kind) {
    case Kind::tool_said:
        return words;
    case Kind::timed_out:
        return QStringLiteral("the tool did not finish in time");
    case Kind::stopped:
        return QStringLiteral("stopped");
    case Kind::crashed:
        return QStringLiteral("the tool crashed");
    case Kind::exit_code:
        return QStringLiteral("exit code %1").arg(exit_code);
    }
    return words;
}

Reason short_reason(const Result& result) {
    Reason reason;
    // A run flagged as both timed out and stopped reports the time-out.
    if (result.timed_out) {
        reason.kind = Reason::Kind::timed_out;
        return reason;
    }
    if (result.stopped) {
        reason.kind = Reason::Kind::stopped;
        return reason;
    }
    // The last line that is not a warning; the tool's name in front of it says nothing.
    const QStringList lines = result.error.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Walks from the last line back. Example: "dfu-util: LIBUSB_ERROR_PIPE" followed by a "Warning
    // ..." line gives "LIBUSB_ERROR_PIPE".
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        QString line = it->trimmed();
        if (line.startsWith(QLatin1String("dfu-util: ")))
            line = line.mid(10);
        if (line.isEmpty() || line.startsWith(QLatin1String("Warning")) ||
            line.startsWith(QLatin1String("A valid DFU suffix")) ||
            line.contains(QLatin1String("multiplier")))
            continue;
        reason.words = line;
        return reason;
    }
    // Standard error held no usable line. A start failure keeps the runner's own message as the
    // words.
    if (result.code == -1) {
        if (result.text.startsWith(QLatin1String("Failed to start")))
            reason.words = result.text;
        else
            reason.kind = Reason::Kind::crashed;
        return reason;
    }
    // Example: exit code 74 reads as "exit code 74".
    reason.kind = Reason::Kind::exit_code;
    reason.exit_code = result.code;
    return reason;
}

} // namespace DFU
