/*
 * Judges a unit read from the device against the carried firmware. parse reads a revision text as
 * dotted numbers with an optional dotted pre-release, compare_revisions orders two such texts, and
 * judge turns the unit's state and that order into a verdict with flags for offering, verifying
 * and confirming. The to_QString functions give verdicts and orders as text.
 */
#include "workflow/Judgement.h"

#include <QRegularExpression>
#include <QStringList>

#include <optional>

namespace Judgement {

namespace {

struct Version {
    QList<qulonglong> numbers;
    QStringList pre_release; // empty for a release
};

std::optional<Version> parse(const QString& text) {
    // Optional v or V, numbers of one to nine digits joined by dots, then optionally a hyphen and
    // dot-joined alphanumeric parts; nine digits always fit a qulonglong. Example: " v1.2.0-rc.1 "
    // is trimmed and gives numbers {1, 2, 0} and pre_release {"rc", "1"}, while "1.2_x" fails.
    static const QRegularExpression form(
        QStringLiteral("^[vV]?(\\d{1,9}(?:\\.\\d{1,9})*)(?:-([0-9A-Za-z]+(?:\\.[0-9A-Za-z]+)*))?$"));
    const QRegularExpressionMatch match = form.match(text.trimmed());
    if (!match.hasMatch())
        return std::nullopt;
    Version version;
    for (const QString& part : match.captured(1).split(QLatin1Char('.')))
        version.numbers.append(part.toULongLong());
    if (!match.captured(2).isEmpty())
        version.pre_release = match.captured(2).split(QLatin1Char('.'));
    return version;
}

int sign(qulonglong a, qulonglong b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Pre-release parts: numbers below words, numbers by value, words by their characters; a shorter list
// that is a prefix of the other comes first.
int compare_pre_release(const QStringList& a, const QStringList& b) {
    // Only the common prefix is compared part by part: {"rc", "1"} against {"rc", "2"} gives -1 at
    // the second part, and {"1"} against {"alpha"} gives -1 because a number ranks below a word.
    for (int i = 0; i < a.size() && i < b.size(); ++i) {
        bool a_number = false;
        bool b_number = false;
        const qulonglong a_value = a[i].toULongLong(&a_number);
        const qulonglong b_value = b[i].toULongLong(&b_number);
        int result = 0;
        if (a_number && b_number)
            result = sign(a_value, b_value);
        else if (a_number != b_number)
            result = a_number ? -1 : 1;
        else
            result = QString::compare(a[i], b[i], Qt::CaseSensitive) < 0
                         ? -1
                         : (QString::compare(a[i], b[i], Qt::CaseSensitive) > 0 ? 1 : 0);
        if (result != 0)
            return result;
    }
    // All shared parts are equal, so the longer list wins: {"rc"} against {"rc", "1"} gives -1.
    return sign(qulonglong(a.size()), qulonglong(b.size()));
}

} // namespace

Order compare_revisions(const QString& unit_revision, const QString& carried_revision) {
    const std::optional<Version> unit = parse(unit_revision);
    const std::optional<Version> carried = parse(carried_revision);
    if (!unit || !carried)
        return Order::unknown;
    int result = 0;
    // A missing trailing number counts as 0, so "1.2" and "1.2.0" are equal here.
    const int parts = std::max(unit->numbers.size(), carried->numbers.size());
    for (int i = 0; i < parts && result == 0; ++i)
        result = sign(unit->numbers.value(i, 0), carried->numbers.value(i, 0));
    // A negative result means the unit's revision is below the carried one.
    if (result == 0) {
        // A release is newer than any of its pre-releases.
        if (unit->pre_release.isEmpty() != carried->pre_release.isEmpty())
            result = unit->pre_release.isEmpty() ? 1 : -1;
        else
            result = compare_pre_release(unit->pre_release, carried->pre_release);
    }
    return result < 0 ? Order::older : (result > 0 ? Order::newer : Order::same);
}

Judgement judge(const DFU::DeviceInfo& unit, Device::Type desired_type, const QString& desired_revision,
                bool service_build, bool upgrade_unfinished) {
    Judgement judgement;
    // A blank OTP is checked before validity and returns at once, so order stays unset; only a
    // service build offers it.
    if (unit.OTP_info.blank) {
        judgement.verdict = Verdict::blank_OTP;
        judgement.offer = service_build;
        return judgement;
    }
    // An invalid unit gets the judgement as default-constructed.
    if (!unit.valid)
        return judgement;
    if (unit.device_type != desired_type) {
        judgement.verdict = Verdict::other_product;
        return judgement;
    }
    // The same text is the same firmware, whatever its form.
    judgement.order = unit.FW_revision == desired_revision && !desired_revision.isEmpty()
                          ? Order::same
                          : compare_revisions(unit.FW_revision, desired_revision);
    // The order is filled before this return, although the verdict ignores it.
    if (upgrade_unfinished) {
        // Its flash may be half written, so neither its revision nor a read-back means anything yet.
        judgement.verdict = Verdict::interrupted;
        judgement.offer = true;
        return judgement;
    }
    switch (judgement.order) {
    case Order::same:
        judgement.verdict = Verdict::same_revision;
        judgement.verify = true;
        break;
    case Order::older:
        judgement.verdict = Verdict::upgrade;
        judgement.offer = true;
        break;
    case Order::newer:
        judgement.verdict = Verdict::downgrade;
        judgement.offer = true;
        // Example: unit "2.0" against carried "1.9" is newer, so writing would go backwards and
        // must be confirmed.
        judgement.needs_confirmation = true;
        break;
    // At least one text did not parse; the upgrade is still offered, without confirmation.
    case Order::unknown:
        judgement.verdict = Verdict::unknown_revision;
        judgement.offer = true;
        break;
    }
    return judgement;
}

QString to_QString(Verdict verdict) {
    switch (verdict) {
    case Verdict::unreadable:
        return QStringLiteral("unreadable");
    case Verdict::blank_OTP:
        return QStringLiteral("blank OTP");
    case Verdict::other_product:
        return QStringLiteral("other product");
    case Verdict::upgrade:
        return QStringLiteral("upgrade");
    case Verdict::unknown_revision:
        return QStringLiteral("unknown revision");
    case Verdict::downgrade:
        return QStringLiteral("downgrade");
    case Verdict::same_revision:
        return QStringLiteral("same revision");
    case Verdict::interrupted:
        return QStringLiteral("interrupted");
    }
    return QString();
}

QString to_QString(Order order) {
    switch (order) {
    case Order::older:
        return QStringLiteral("older");
    case Order::same:
        return QStringLiteral("same");
    case Order::newer:
        return QStringLiteral("newer");
    case Order::unknown:
        return QStringLiteral("unknown");
    }
    return QString();
}

} // namespace Judgement
