#pragma once

#include "station/BenchRow.h"
#include "ui/Settings.h"

#include <QAbstractTableModel>
#include <QString>
#include <QStringList>

class Bench;

// The bench's table: one row per port of the bench, columns as the technician reads them left to right.
// It shows the bench's rows as they change; the texts are records of the window texts. Main thread only.
class BenchModel : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Column { port, serial, product, installed, offered, phase, result, duration, action, columns };
    // The phase column's progress (0-100, -1 for none) under this role.
    static constexpr int ProgressRole = Qt::UserRole + 1;

    BenchModel(Bench* bench, const Settings::Settings* settings, QObject* parent = nullptr);

    // A bench cause in the window's words, with its values.
    static QString causeText(const Settings::GUI& gui, BenchRow::Cause cause, const QStringList& values);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    const BenchRow& at(int row) const;

    QString text(const char* id, const QStringList& values = {}) const;
    QString phaseText(const BenchRow& row) const;
    QString offerText(const BenchRow& row) const;
    QString resultText(const BenchRow& row) const;
    QString actionText(const BenchRow& row) const;

private:
    Bench* bench_;
    const Settings::Settings* settings_;
};
