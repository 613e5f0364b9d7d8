/*
 * Presents the bench's rows as a read-only table: the constructor relays the bench's row signals
 * as model insert and change notifications, data() picks what each column shows for each role, and
 * the text helpers turn row states into window texts by filling the settings' text records with
 * values. Every call reads the bench's row live, so the model keeps no copy of it. A custom role
 * carries the phase column's progress for the delegate that draws it.
 */
#include "screens/BenchModel.h"

#include "station/Bench.h"

#include <QBrush>
#include <QColor>

BenchModel::BenchModel(Bench* bench, const Settings::Settings* settings, QObject* parent)
    : QAbstractTableModel(parent), bench_(bench), settings_(settings) {
    // Each beginInsertRows must be paired with one endInsertRows, so the bench has to signal
    // rowAboutToBeAdded before it adds a row and rowAdded after; otherwise views fall out of step
    // with rowCount().
    connect(bench, &Bench::rowAboutToBeAdded, this,
            [this](int row) { beginInsertRows(QModelIndex(), row, row); });
    connect(bench, &Bench::rowAdded, this, [this] { endInsertRows(); });
    // A changed row repaints all its columns, from port to action, since one change of state can
    // alter several of them.
    connect(bench, &Bench::rowChanged, this,
            [this](int row) { emit dataChanged(index(row, 0), index(row, columns - 1)); });
}

int BenchModel::rowCount(const QModelIndex& parent) const {
    // The table is flat: only the invisible root has rows.
    return parent.isValid() ? 0 : bench_->rowCount();
}

const BenchRow& BenchModel::at(int row) const {
    return bench_->row(row);
}

int BenchModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(columns);
}

QString BenchModel::text(const char* id, const QStringList& values) const {
    return Settings::fill_text(settings_->gui.text(QString::fromLatin1(id)), values);
}

// Static, so a cause can be worded from a GUI text table alone, without a model.
QString BenchModel::causeText(const Settings::GUI& gui, BenchRow::Cause cause, const QStringList& values) {
    using Cause = BenchRow::Cause;
    const auto text = [&gui](const char* id, const QStringList& values) {
        return Settings::fill_text(gui.text(QString::fromLatin1(id)), values);
    };
    switch (cause) {
    case Cause::none:
        return QString();
    case Cause::download:
        return text("bench_causeDownload", values);
    case Cause::ended:
        return text("bench_causeEnded", values);
    case Cause::lost:
        return text("bench_causeLost", values);
    case Cause::differs:
        return text("bench_causeDiffers", values);
    case Cause::exchanged:
        return text("bench_causeExchanged", values);
    case Cause::not_back:
        return text("bench_causeNotBack", values);
    case Cause::unreadable:
        return text("bench_causeUnreadable", values);
    case Cause::access:
        return text("bench_causeAccess", values);
    case Cause::busy:
        return text("bench_causeBusy", values);
    case Cause::revision:
        // The revision it came back with; unknown where it has none.
        return text("bench_causeRevision",
                    {values.value(0).isEmpty() ? text("bench_revisionUnknown", {}) : values.value(0)});
    case Cause::damaged:
        return text("bench_causeDamaged", values);
    }
    return QString();
}

QString BenchModel::phaseText(const BenchRow& row) const {
    using Phase = BenchRow::Phase;
    switch (row.phase) {
    case Phase::reading:
        return text("bench_reading");
    case Phase::unreadable:
        return text("bench_unreadable", {causeText(settings_->gui, row.cause, row.cause_values)});
    case Phase::judged:
        return text("bench_connected");
    case Phase::queued:
        return text("bench_queued");
    case Phase::writing:
        return text(row.erasing ? "bench_erasing" : "bench_writing");
    case Phase::restarting:
        return text("bench_restarting");
    case Phase::checking:
        return text("bench_checking");
    case Phase::verifying:
        return text("bench_verifying");
    case Phase::done:
        return text("bench_done");
    case Phase::failed:
        return text("bench_failed", {causeText(settings_->gui, row.cause, row.cause_values)});
    case Phase::gone:
        return text("bench_gone");
    }
    return QString();
}

QString BenchModel::offerText(const BenchRow& row) const {
    using Judgement::Verdict;
    // Nothing is offered before the unit is judged.
    if (!row.judged)
        return QString();
    const QString desired = settings_->desired_FW_revision;
    switch (row.judgement.verdict) {
    case Verdict::unreadable:
        return text("bench_offerNone");
    case Verdict::blank_OTP:
        // A blank OTP is offered the desired revision only where the judgement allows an offer.
        return row.judgement.offer ? text("bench_offerBlankService", {desired}) : text("bench_offerBlank");
    case Verdict::other_product:
        return text("bench_offerOtherProduct");
    case Verdict::upgrade:
    // A unit with an unknown or interrupted installation is offered the same upgrade as an older
    // one.
    case Verdict::unknown_revision:
    case Verdict::interrupted:
        return text("bench_offerUpgrade", {desired});
    case Verdict::downgrade:
        return text("bench_offerDowngrade", {desired});
    case Verdict::same_revision:
        return text("bench_offerVerify", {desired});
    }
    return QString();
}

QString BenchModel::resultText(const BenchRow& row) const {
    switch (row.result) {
    case BenchRow::Result::none:
        return QString();
    case BenchRow::Result::upgraded:
        return text("bench_resultUpgraded", {settings_->desired_FW_revision});
    case BenchRow::Result::up_to_date:
        return text("bench_resultUpToDate");
    case BenchRow::Result::failed:
        return text("bench_resultFailed");
    case BenchRow::Result::not_offered:
        return text("bench_resultNotOffered");
    }
    return QString();
}

QString BenchModel::actionText(const BenchRow& row) const {
    // A downgrade keeps its own caption even after a failed try; otherwise a failed row reads as a
    // retry and every other row as an upgrade.
    if (row.judged && row.judgement.verdict == Judgement::Verdict::downgrade)
        return text("bench_rowDowngrade");
    return text(row.result == BenchRow::Result::failed ? "bench_rowTryAgain" : "bench_rowUpgrade");
}

QVariant BenchModel::data(const QModelIndex& index, int role) const {
    // An index past the bench's rows gives nothing.
    if (!index.isValid() || index.row() >= bench_->rowCount())
        return QVariant();
    const BenchRow& row = bench_->row(index.row());
    if (role == ProgressRole) {
        if (index.column() != phase)
            return QVariant();
        // Progress is drawn only while a bar means something: writing and verifying show the row's
        // percent, restarting, checking and done a full bar, and -1 tells the delegate to draw
        // plain text.
        switch (row.phase) {
        case BenchRow::Phase::writing:
        case BenchRow::Phase::verifying:
            return row.percent;
        case BenchRow::Phase::restarting:
        case BenchRow::Phase::checking:
            return 100;
        case BenchRow::Phase::done:
            return 100;
        default:
            return -1;
        }
    }
    // An absent unit's row is grey in every column; this is checked first, so a failed result of a
    // removed unit is grey, not red.
    if (role == Qt::ForegroundRole && !row.present)
        return QBrush(QColor(Qt::gray));
    if (role == Qt::ForegroundRole && index.column() == result && row.result == BenchRow::Result::failed)
        return QBrush(QColor(Qt::darkRed));
    // The same texts serve the display and screen readers.
    if (role != Qt::DisplayRole && role != Qt::AccessibleTextRole)
        return QVariant();
    switch (Column(index.column())) {
    case port:
        return row.path;
    case serial:
        return row.serial;
    case product:
        // No product is named while the unit is being read or when it could not be read.
        if (row.phase == BenchRow::Phase::reading || row.phase == BenchRow::Phase::unreadable)
            return QString();
        return row.info.OTP_info.product_name().isEmpty() ? text("bench_productUnknown")
                                                          : row.info.OTP_info.product_name();
    case installed:
        if (!row.judged)
            return QString();
        return row.info.FW_revision.isEmpty() ? text("bench_revisionUnknown") : row.info.FW_revision;
    case offered:
        return offerText(row);
    case phase:
        return phaseText(row);
    case result:
        return resultText(row);
    case duration:
        // Milliseconds are shown as seconds with one decimal: 1500 ms gives "1.5".
        return row.duration_ms < 0
                   ? QString()
                   : text("bench_seconds", {QString::number(double(row.duration_ms) / 1000.0, 'f', 1)});
    case action:
        // A row that cannot be clicked has no caption, and the window then gives it no button.
        return row.clickable() ? actionText(row) : QString();
    case columns:
        break;
    }
    return QVariant();
}

QVariant BenchModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    // Header record ids in Column order, one per column before columns; section 5, the phase
    // column, gets "bench_colPhase".
    static const char* const ids[] = {"bench_colPort",      "bench_colSerial",   "bench_colProduct",
                                      "bench_colInstalled", "bench_colOffered",  "bench_colPhase",
                                      "bench_colResult",    "bench_colDuration", "bench_colAction"};
    // Any other section gets no text; vertical headers and other roles were handed to the base
    // class above.
    return section >= 0 && section < int(columns) ? text(ids[section]) : QVariant();
}
