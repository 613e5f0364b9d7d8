/*
 * Qt's message handler logWindowMessageHandler hands each message to the global LogWindow, which
 * copies it into a LogMessage and emits sendMessage. The dialog's outputMessage slot receives that
 * copy, directly on the dialog's own thread or queued from any other, appends it to the browser
 * and echoes it on standard error. The support buttons stay hidden until setSupportActions gives
 * each both a caption and an action. setTexts supplies the other captions and the save dialog's
 * texts.
 */
#include "ui/LogWindow.h"

#include "ui/Settings.h"

#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextStream>
#include <QThread>
#include <QVBoxLayout>

#include <cstdio>
#include <cstdlib>

// A QPointer turns null by itself when the LogWindow is destroyed, and the handler then drops
// messages.
QPointer<LogWindow> logWindow;

LogMessage LogMessage::from(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    LogMessage message;
    message.type = type;
    message.text = text;
    // A null context pointer gives an empty array, which echoLine reports as "no file".
    message.file = QByteArray(context.file);
    message.line = context.line;
    message.function = QByteArray(context.function);
    return message;
}

LogWindowDialog::LogWindowDialog(QWidget* parent)
    : QDialog(parent), browser(new QTextBrowser(this)), clearButton(new QPushButton(this)),
      saveButton(new QPushButton(this)), hideButton(new QPushButton(this)),
      reportButton(new QPushButton(this)), summaryButton(new QPushButton(this)),
      historyButton(new QPushButton(this)) {
    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    // The support buttons sit hidden on the left; the stretch pushes clear, save and hide to the
    // right.
    for (QPushButton* button : {reportButton, summaryButton, historyButton}) {
        button->hide();
        buttons->addWidget(button);
    }
    buttons->addStretch(10);
    buttons->addWidget(clearButton);
    buttons->addWidget(saveButton);
    buttons->addWidget(hideButton);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(browser);
    layout->addLayout(buttons);
    resize(600, 400);

    connect(clearButton, &QPushButton::clicked, browser, &QTextBrowser::clear);
    connect(saveButton, &QPushButton::clicked, this, &LogWindowDialog::save);
    connect(hideButton, &QPushButton::clicked, this, &LogWindowDialog::hide);
    // Checked at each click, since the actions may never have been set.
    connect(reportButton, &QPushButton::clicked, this, [this] {
        if (support.saveReport)
            support.saveReport(this);
    });
    connect(summaryButton, &QPushButton::clicked, this, [this] {
        if (support.copySummary)
            support.copySummary();
    });
    connect(historyButton, &QPushButton::clicked, this, &LogWindowDialog::showHistory);
}

void LogWindowDialog::setSupportActions(const SupportActions& actions) {
    support = actions;
    // A button shows only with both a caption and an action: an empty caption hides it even when
    // its action exists.
    const auto set = [](QPushButton* button, const QString& caption, bool usable) {
        button->setText(caption);
        button->setAccessibleName(caption);
        button->setVisible(usable && !caption.isEmpty());
    };
    set(reportButton, actions.reportCaption, bool(actions.saveReport));
    set(summaryButton, actions.summaryCaption, bool(actions.copySummary));
    set(historyButton, actions.historyCaption, bool(actions.history));
    browser->setAccessibleName(actions.logName);
}

// The history as it stands now, read again at each showing.
void LogWindowDialog::showHistory() {
    if (!support.history)
        return;
    // Made once as a child of the log dialog, so it is deleted with it; later calls only refresh
    // the title and the text.
    if (!historyDialog) {
        historyDialog = new QDialog(this);
        historyView = new QPlainTextEdit(historyDialog);
        historyView->setReadOnly(true);
        historyView->setLineWrapMode(QPlainTextEdit::NoWrap);
        auto* layout = new QVBoxLayout(historyDialog);
        layout->addWidget(historyView);
        historyDialog->resize(760, 300);
    }
    historyDialog->setWindowTitle(support.historyTitle);
    historyView->setAccessibleName(support.historyTitle);
    const QStringList lines = support.history();
    // An empty list shows historyEmpty instead of a blank view.
    historyView->setPlainText(lines.isEmpty() ? support.historyEmpty : lines.join(QLatin1Char('\n')));
    historyDialog->show();
    historyDialog->raise();
}

void LogWindowDialog::setTexts(const Settings::GUI& texts) {
    clearButton->setText(texts.text(QStringLiteral("log_clear")));
    saveButton->setText(texts.text(QStringLiteral("log_save")));
    hideButton->setText(texts.text(QStringLiteral("log_hide")));
    saveCaption = texts.text(QStringLiteral("log_saveCaption"));
    saveFilter = texts.text(QStringLiteral("log_saveFilter"));
    errorTitle = texts.text(QStringLiteral("log_saveErrorTitle"));
    errorText = texts.text(QStringLiteral("log_saveError"));
}

QByteArray LogWindowDialog::echoLine(const LogMessage& message) {
    const char* level = nullptr;
    switch (message.type) {
    case QtDebugMsg:
        level = "Debug";
        break;
    case QtInfoMsg:
        level = "Info";
        break;
    case QtWarningMsg:
        level = "Warning";
        break;
    case QtCriticalMsg:
        level = "Critical";
        break;
    case QtFatalMsg:
        level = "Fatal";
        break;
    }
    // A type outside the five gives an empty line.
    if (!level)
        return QByteArray();
    // The program's own messages carry no file or function; say so instead of printing "(null)".
    const QByteArray where = message.file.isEmpty() ? QByteArrayLiteral("no file")
                                                    : message.file + ':' + QByteArray::number(message.line);
    const QByteArray function =
        message.function.isEmpty() ? QByteArrayLiteral("no function") : message.function;
    // For example "Warning: no unit (main.cpp:42, void f())"; the text is converted to the local
    // 8-bit encoding for the terminal.
    return QByteArray(level) + ": " + message.text.toLocal8Bit() + " (" + where + ", " + function + ')';
}

void LogWindowDialog::outputMessage(const LogMessage& message) {
    QString line;
    switch (message.type) {
    case QtDebugMsg:
        line = tr("Debug: %1").arg(message.text);
        break;
    case QtInfoMsg:
        line = tr("%1").arg(message.text);
        break;
    case QtWarningMsg:
        line = tr("Warning: %1").arg(message.text);
        break;
    case QtCriticalMsg:
        line = tr("CRITICAL: %1").arg(message.text);
        break;
    case QtFatalMsg:
        line = tr("FATAL: %1").arg(message.text);
        break;
    // A message of an unknown type is neither shown nor echoed.
    default:
        return;
    }
    // Appended as plain text: log lines may hold markup (window texts, bytes read from a unit) that must
    // show as written.
    QTextCursor cursor(browser->document());
    cursor.movePosition(QTextCursor::End);
    // A new block is added only after existing text, so the first line is not preceded by an empty
    // one.
    if (!browser->document()->isEmpty())
        cursor.insertBlock();
    cursor.insertText(line);
    // Moving the view's cursor to the end scrolls to the newest line.
    browser->moveCursor(QTextCursor::End);
    browser->ensureCursorVisible();

    // Echoed whether or not the dialog is visible; a fatal message aborts only after it has been
    // shown and echoed.
    std::fprintf(stderr, "%s\n", echoLine(message).constData());
    if (message.type == QtFatalMsg)
        std::abort();
}

void LogWindowDialog::outputMessage(QtMsgType type, const QMessageLogContext& context, const QString& msg) {
    outputMessage(LogMessage::from(type, context, msg));
}

void LogWindowDialog::save() {
    // The dialog starts at logfile.txt in the home folder; a cancelled dialog returns an empty
    // name, and then nothing is written.
    const QString fileName = QFileDialog::getSaveFileName(
        this, saveCaption, QDir::homePath() + QStringLiteral("/logfile.txt"), saveFilter);
    if (fileName.isEmpty())
        return;
    QFile file(fileName);
    // Truncate replaces an existing file; Text converts line endings where the platform needs it.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
        QMessageBox::warning(this, errorTitle, Settings::fill_text(errorText, {fileName}), QMessageBox::Ok);
        return;
    }
    QTextStream out(&file);
    // The stream is declared after the file, so it flushes when it goes out of scope, before the
    // file closes.
    out << browser->toPlainText();
}

void LogWindowDialog::closeEvent(QCloseEvent* event) {
    // Closing only hides the dialog; LogWindow keeps it and its text.
    event->accept();
}

void LogWindowDialog::keyPressEvent(QKeyEvent* event) {
    // QDialog's own handling is skipped, so Escape does not close the dialog.
    event->ignore();
}

// The dialog has no parent widget, so it is a top-level window of its own and the destructor
// deletes it.
LogWindow::LogWindow(QObject* parent) : QObject(parent), dialog(new LogWindowDialog(nullptr)) {
    // The registration lets sendMessage carry a LogMessage through a queued connection across
    // threads.
    qRegisterMetaType<LogMessage>();
    connect(this, &LogWindow::sendMessage, dialog,
            qOverload<const LogMessage&>(&LogWindowDialog::outputMessage));
}

LogWindow::~LogWindow() {
    delete dialog;
}

void LogWindow::outputMessage(QtMsgType type, const QMessageLogContext& context, const QString& msg) {
    emit sendMessage(LogMessage::from(type, context, msg));
}

void LogWindow::toggle_visibility(QMainWindow* mainWindow) {
    if (dialog->isVisible()) {
        dialog->hide();
        return;
    }
    dialog->show();
    if (mainWindow) {
        const QRect main = mainWindow->geometry();
        // The dialog's top-left corner goes to the main window's right edge, level with its top.
        dialog->setGeometry(QRect(QPoint(main.right(), main.top()), dialog->size()));
    }
}

void logWindowMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& msg) {
    LogWindow* window = logWindow.data();
    if (!window)
        return;
    // Qt aborts right after this handler returns a fatal message; a queued call would never arrive.
    if (type == QtFatalMsg && QThread::currentThread() != window->thread()) {
        std::fprintf(stderr, "%s\n",
                     LogWindowDialog::echoLine(LogMessage::from(type, context, msg)).constData());
        return;
    }
    // Other messages, and fatal ones on the window's own thread, go through the signal, which
    // reaches the dialog directly or queued.
    window->outputMessage(type, context, msg);
}
