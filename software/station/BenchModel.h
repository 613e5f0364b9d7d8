#pragma once

#include "dfu/UnitOperations.h"
#include "ui/Settings.h"
#include "workflow/Judgement.h"

#include <QAbstractTableModel>
#include <QString>

#include <vector>

// One port of the bench and the unit on it. A unit that leaves and comes back on its port (its restart
// after an upgrade) stays in its row; another unit on the port takes the row over.
struct BenchRow {
    enum class Phase {
        reading,    // its information is being read
        unreadable, // it could not be read; `cause` says why
        judged,     // read and judged; `judgement` says what is offered
        queued,     // to be upgraded or verified once a worker is free
        writing,    // the tool writes the image; `percent` of the whole download
        restarting, // written; the unit restarts and is expected back on its port
        checking,   // back after its upgrade: read again
        verifying,  // its flash is read back and compared; `percent` of the read-back
        done,       // the carried firmware is in it, read back and compared
        failed,     // `cause` says why
        gone,       // disconnected while nothing was under way
    };
    enum class Result { none, upgraded, up_to_date, failed, not_offered };

    QString path;
    QString serial;
    DFU::DeviceInfo info;
    Judgement::Judgement judgement;
    bool judged = false;
    Phase phase = Phase::reading;
    Result result = Result::none;
    int percent = 0;
    bool erasing = false; // writing: the tool still erases
    // Id of the window text that says why it failed or cannot be read, and the values for its %1, ...
    QString cause;
    QStringList cause_values;
    // Revision before the upgrade, for the journal.
    QString from_revision;
    qint64 started_ms = -1; // monotonic time the upgrade or verification began; -1 before
    qint64 duration_ms = -1;
    bool present = true;
    // A failure holds the automatic upgrade off this unit until someone clicks.
    bool held = false;
    // A job of its worker runs or waits for a thread; `writes`: that job is a download.
    bool busy = false;
    bool writes = false;

    bool underWay() const;
    // What its button does now: upgrade (or downgrade) it; false when there is nothing to click.
    bool clickable() const;
};

// The bench's table: one row per port, columns as the technician reads them left to right. The texts are
// records of the window texts. Main thread only.
class BenchModel : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Column { port, serial, product, installed, offered, phase, result, duration, action, columns };
    // The phase column's progress (0-100, -1 for none) under this role.
    static constexpr int ProgressRole = Qt::UserRole + 1;

    BenchModel(const Settings::Settings* settings, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    int rowOf(const QString& path) const;
    const BenchRow& at(int row) const { return rows_[size_t(row)]; }
    int add(BenchRow row);
    // Changes a row and tells the view.
    template <typename F> void change(int row, F&& f) {
        f(rows_[size_t(row)]);
        emit dataChanged(index(row, 0), index(row, columns - 1));
    }

    QString text(const char* id, const QStringList& values = {}) const;
    QString phaseText(const BenchRow& row) const;
    QString offerText(const BenchRow& row) const;
    QString resultText(const BenchRow& row) const;
    QString actionText(const BenchRow& row) const;

private:
    const Settings::Settings* settings_;
    std::vector<BenchRow> rows_;
};
