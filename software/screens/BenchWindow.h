#pragma once

#include <QMainWindow>
#include <QStyledItemDelegate>

#include <functional>

class Bench;
class BenchModel;
class QCheckBox;
class QLabel;
class QPushButton;
class QTableView;
namespace Settings {
struct Settings;
}

// Draws a row's phase as a progress bar with the phase's text on it, filled as far as the tool has got.
class PhaseDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
};

// The bench's window: the table of units, "upgrade all offered units", the automatic switch, a button on
// every row that can be upgraded, and a summary line. No dialogs: every outcome stands in its row.
class BenchWindow : public QMainWindow {
    Q_OBJECT

public:
    BenchWindow(Bench* bench, const Settings::Settings* settings, QWidget* parent = nullptr);

    // The table's model over the bench's rows.
    BenchModel* model() const { return model_; }

    QTableView* table = nullptr;
    QPushButton* upgradeAllButton = nullptr;
    QCheckBox* autoSwitch = nullptr;
    QLabel* statusLine = nullptr;

    // The command that installs the USB rule, for the line that says this user may not open the units.
    std::function<QString()> installCommand;

    // Asked before the window closes; true keeps it open (its owner then says why and closes it later).
    std::function<bool()> closeGuard;

    // The push button of a row (null when it has none).
    QPushButton* rowButton(int row) const;
    // Says that the program ends once the running downloads have been written.
    void showFinishing();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void rowsAdded(int first, int last);
    void refresh(int first, int last);
    void updateSummary();

    Bench* bench_;
    const Settings::Settings* settings_;
    BenchModel* model_;
    bool finishing_ = false;
};
