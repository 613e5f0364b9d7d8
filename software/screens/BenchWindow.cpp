/*
 * Shows the bench: a line of controls, BenchModel's table with a progress-drawing delegate in the
 * phase column and a button in each clickable row, and a status line. Model signals drive
 * refresh(), which keeps each row's button in step with its port and caption, and updateSummary(),
 * which counts the rows and puts the most urgent notice first. showFinishing() freezes both, and
 * closeGuard may refuse a close.
 */
#include "screens/BenchWindow.h"

#include "screens/BenchModel.h"
#include "station/Bench.h"
#include "ui/Settings.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

void PhaseDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const {
    const QVariant progress = index.data(BenchModel::ProgressRole);
    // Without a valid, non-negative progress value the cell is drawn as ordinary text.
    if (!progress.isValid() || progress.toInt() < 0) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    QStyleOptionProgressBar bar;
    // Inset by two pixels on each side so the bar stays clear of the cell's edges.
    bar.rect = option.rect.adjusted(2, 2, -2, -2);
    bar.minimum = 0;
    bar.maximum = 100;
    bar.progress = progress.toInt();
    // The bar carries the phase text, so the wording stays visible over the progress.
    bar.text = index.data().toString();
    bar.textVisible = true;
    bar.textAlignment = Qt::AlignCenter;
    bar.state = option.state | QStyle::State_Horizontal;
    const QWidget* widget = option.widget;
    // Falls back to the application style when the option names no widget.
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ProgressBar, &bar, painter, widget);
}

BenchWindow::BenchWindow(Bench* bench, const Settings::Settings* settings, QWidget* parent)
    : QMainWindow(parent), bench_(bench), settings_(settings), model_(new BenchModel(bench, settings, this)) {
    const auto text = [settings](const char* id) { return settings->gui.text(QString::fromLatin1(id)); };
    setWindowTitle(text("bench_title"));

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    auto* controls = new QHBoxLayout();
    upgradeAllButton = new QPushButton(text("bench_upgradeAll"), central);
    upgradeAllButton->setAccessibleName(upgradeAllButton->text());
    autoSwitch = new QCheckBox(text("bench_auto"), central);
    autoSwitch->setAccessibleName(autoSwitch->text());
    // Automatic upgrading always starts off in the window; toggling it then tells the bench.
    autoSwitch->setChecked(false);
    controls->addWidget(upgradeAllButton);
    controls->addWidget(autoSwitch);
    controls->addStretch(1);
    layout->addLayout(controls);

    table = new QTableView(central);
    table->setModel(model_);
    // The delegate is a child of the table and is deleted with it.
    table->setItemDelegateForColumn(BenchModel::phase, new PhaseDelegate(table));
    table->setSelectionMode(QAbstractItemView::NoSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->verticalHeader()->hide();
    table->horizontalHeader()->setStretchLastSection(false);
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // Every column fits its content except the phase column, which takes the remaining width for
    // its bar.
    table->horizontalHeader()->setSectionResizeMode(BenchModel::phase, QHeaderView::Stretch);
    table->setAccessibleName(text("bench_title"));
    layout->addWidget(table, 1);

    statusLine = new QLabel(central);
    // Plain text, so texts filled with paths or revisions are never read as markup.
    statusLine->setTextFormat(Qt::PlainText);
    layout->addWidget(statusLine);
    setCentralWidget(central);
    resize(1000, 420);

    // The window only forwards clicks; the bench decides which rows are upgraded.
    connect(upgradeAllButton, &QPushButton::clicked, bench, &Bench::upgradeAll);
    connect(autoSwitch, &QCheckBox::toggled, bench, &Bench::setAutoUpgrade);
    connect(model_, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex&, int first, int last) { rowsAdded(first, last); });
    connect(model_, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex& from, const QModelIndex& to) {
                // A changed row's button may appear, vanish or change its caption, and the counts
                // may change with it.
                refresh(from.row(), to.row());
                updateSummary();
            });
    connect(bench, &Bench::changed, this, &BenchWindow::updateSummary);
    connect(bench, &Bench::diagnosisChanged, this, &BenchWindow::updateSummary);
    connect(bench, &Bench::carriedFileDamaged, this, &BenchWindow::updateSummary);
    updateSummary();
}

QPushButton* BenchWindow::rowButton(int row) const {
    // Null when the row has no button or its cell holds some other widget.
    return qobject_cast<QPushButton*>(table->indexWidget(model_->index(row, BenchModel::action)));
}

void BenchWindow::rowsAdded(int first, int last) {
    Q_UNUSED(last);
    // Rows below the new ones moved: their buttons are made again where they now are.
    refresh(first, model_->rowCount() - 1);
    updateSummary();
}

// A row has a button only while there is something to click; the view deletes a button it drops later,
// so a button may take itself away while its click is handled.
void BenchWindow::refresh(int first, int last) {
    BenchModel* model = model_;
    for (int r = std::max(first, 0); r <= last && r < model->rowCount(); ++r) {
        const QModelIndex index = model->index(r, BenchModel::action);
        // While finishing, every caption counts as empty, so every button is removed.
        const QString caption = finishing_ ? QString() : model->data(index).toString();
        QPushButton* button = rowButton(r);
        const QString path = model->at(r).path;
        // A button is also dropped when its row now belongs to another port, as after a port was
        // inserted above it; a new one is then made for that port.
        if (button && (caption.isEmpty() || button->property("port").toString() != path)) {
            table->setIndexWidget(index, nullptr);
            button = nullptr;
        }
        if (caption.isEmpty())
            continue;
        if (!button) {
            button = new QPushButton();
            button->setProperty("port", path);
            // The row of a port may move as ports are added: the button finds its row by its port.
            connect(button, &QPushButton::clicked, bench_,
                    [this, path] { bench_->upgradeRow(bench_->rowOf(path)); });
            // The view takes ownership of the button.
            table->setIndexWidget(index, button);
        }
        button->setText(caption);
        button->setAccessibleName(caption + QLatin1Char(' ') + path);
    }
}

void BenchWindow::updateSummary() {
    if (finishing_)
        return;
    BenchModel* model = model_;
    bool offered = false;
    int connected = 0;
    int working = 0;
    int upgraded = 0;
    int failed = 0;
    for (int r = 0; r < model->rowCount(); ++r) {
        const BenchRow& row = model->at(r);
        connected += row.present ? 1 : 0;
        working += row.underWay() ? 1 : 0;
        upgraded += row.result == BenchRow::Result::upgraded ? 1 : 0;
        failed += row.result == BenchRow::Result::failed ? 1 : 0;
        // Upgrade all is enabled only where some row can be clicked without needing a
        // confirmation.
        offered = offered || (row.clickable() && !row.judgement.needs_confirmation);
    }
    upgradeAllButton->setEnabled(offered);
    // With a damaged carried file nothing may start on its own, so automatic upgrading cannot be
    // switched on.
    autoSwitch->setEnabled(bench_->damagedFile().isEmpty());
    // With no unit present and none under way the no-unit text replaces the counts; otherwise, for
    // 3 connected, 1 working, 2 upgraded and 0 failed, the summary gets "3", "1", "2", "0" in that
    // order.
    QString text = connected == 0 && working == 0
                       ? settings_->gui.text(QStringLiteral("bench_noUnit"))
                       : Settings::fill_text(settings_->gui.text(QStringLiteral("bench_summary")),
                                             {QString::number(connected), QString::number(working),
                                              QString::number(upgraded), QString::number(failed)});
    // Units the tool sees but cannot list: what to do comes first.
    const DFU::Cause diagnosis = bench_->diagnosis();
    // The install command is filled in only where a provider is set; otherwise the text gets an
    // empty value.
    if (diagnosis == DFU::Cause::access_denied)
        text = Settings::fill_text(settings_->gui.text(QStringLiteral("bench_accessDenied")),
                                   {installCommand ? installCommand() : QString()}) +
               QLatin1Char(' ') + text;
    else if (diagnosis == DFU::Cause::busy)
        text = settings_->gui.text(QStringLiteral("bench_busy")) + QLatin1Char(' ') + text;
    // Nothing can be done before the program is obtained again: that comes first of all.
    if (!bench_->damagedFile().isEmpty())
        text = Settings::fill_text(settings_->gui.text(QStringLiteral("bench_programDamaged")),
                                   {bench_->damagedFile()}) +
               QLatin1Char(' ') + text;
    statusLine->setText(text);
    statusLine->setAccessibleName(statusLine->text());
}

void BenchWindow::showFinishing() {
    // Set before refresh so every row button is removed and later summary updates leave the
    // finishing text in place.
    finishing_ = true;
    upgradeAllButton->setEnabled(false);
    autoSwitch->setEnabled(false);
    refresh(0, model_->rowCount() - 1);
    statusLine->setText(settings_->gui.text(QStringLiteral("bench_finishing")));
    statusLine->setAccessibleName(statusLine->text());
}

void BenchWindow::closeEvent(QCloseEvent* event) {
    // A guard that returns true keeps the window open.
    if (closeGuard && closeGuard()) {
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}
