/*
 * Tests the log window, where a message handler puts each Qt message into a dialog's text browser
 * and echoes it to stderr with its type and call site. The tests also cover the dialog's keys, its
 * placement, its buttons, its support actions and saving. StderrCapture points descriptor 2 at a
 * temporary file so the echo can be compared. HandlerInstalled sets the global logWindow and the
 * handler, then restores the previous handler when it goes out of scope. Modal dialogs are
 * answered through answerModal, which is armed before the click that opens them.
 */
#include "ui/LogWindow.h"
#include "ui/Settings.h"

#include <QAccessible>
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTextBrowser>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include "../common/Modal.h"

#include <cstdio>
#include <functional>
#include <unistd.h>

namespace {

// Redirects file descriptor 2 into a temporary file while it lives.
class StderrCapture {
public:
    // Creating the temporary file first gives a valid handle. Flushing before the swap keeps
    // earlier buffered output out of the capture. The dup saves the original descriptor so the
    // destructor can restore it.
    StderrCapture() {
        file_.open();
        std::fflush(stderr);
        saved_ = dup(2);
        dup2(file_.handle(), 2);
    }
    // Flushing before restoring makes sure buffered text lands in the file and not on the real
    // stderr.
    ~StderrCapture() {
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
    }
    // Reopens the file by name and reads it from the start, so each call returns everything
    // captured so far and the method can be called repeatedly.
    QString text() {
        std::fflush(stderr);
        QFile f(file_.fileName());
        f.open(QIODevice::ReadOnly);
        return QString::fromLocal8Bit(f.readAll());
    }

private:
    QTemporaryFile file_;
    int saved_ = -1;
};

// Installs the log window's handler over the test framework's one while it lives.
class HandlerInstalled {
public:
    // The handler uses logWindow as its target; a null window is tested below.
    explicit HandlerInstalled(LogWindow* window) {
        logWindow = window;
        previous_ = qInstallMessageHandler(logWindowMessageHandler);
    }
    // Destruction order matters: the handler must go before the StderrCapture that was declared
    // ahead of it.
    ~HandlerInstalled() { qInstallMessageHandler(previous_); }

private:
    QtMessageHandler previous_;
};

} // namespace

class TestLogWindow : public QObject {
    Q_OBJECT
private slots:
    void linesAndEcho_data();
    void linesAndEcho();
    void echoLine_data();
    void echoLine();
    void markupShownAsText();
    void otherThreadReachesDialog();
    void noWindowDropsMessages();
    void keysAndClose();
    void toggleBesideMainWindow();
    void buttons();
    void supportButtons();
    void saveCancelled();
    void saveWritesText();
    void saveErrorBox();
};

// The browser line and the stderr echo use different prefixes: info has none in the browser but
// "Info:" in the echo, and critical is "CRITICAL:" in one and "Critical:" in the other.
void TestLogWindow::linesAndEcho_data() {
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("echo");
    QTest::newRow("debug") << int(QtDebugMsg) << "Debug: abc"
                           << "Debug: abc (";
    QTest::newRow("info") << int(QtInfoMsg) << "abc"
                          << "Info: abc (";
    QTest::newRow("warning") << int(QtWarningMsg) << "Warning: abc"
                             << "Warning: abc (";
    QTest::newRow("critical") << int(QtCriticalMsg) << "CRITICAL: abc"
                              << "Critical: abc (";
}

void TestLogWindow::linesAndEcho() {
    QFETCH(int, type);
    LogWindow window;
    // An earlier line shows that new messages are appended below existing text.
    window.dialog->browser->append(QStringLiteral("earlier"));
    StderrCapture err;
    {
        HandlerInstalled handler(&window);
        switch (QtMsgType(type)) {
        case QtDebugMsg:
            qDebug("abc");
            break;
        case QtInfoMsg:
            qInfo("abc");
            break;
        case QtWarningMsg:
            qWarning("abc");
            break;
        default:
            qCritical("abc");
            break;
        }
    }
    // Main-thread messages are shown at once, inside the logging call.
    QFETCH(QString, line);
    QCOMPARE(window.dialog->browser->toPlainText(), QStringLiteral("earlier\n") + line);
    QFETCH(QString, echo);
    // Only the start is compared, because the parenthesised part names this file, line and
    // function.
    QVERIFY2(err.text().startsWith(echo), qPrintable(err.text()));
    QVERIFY(err.text().endsWith(QLatin1Char('\n')));
}

void TestLogWindow::echoLine_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("line");
    QTest::addColumn<QByteArray>("function");
    QTest::addColumn<QString>("echo");
    // The echo ends with "(file:line, function)" and puts "no file" or "no function" where the
    // context has null pointers.
    QTest::newRow("no context") << QByteArray() << 0 << QByteArray() << "Warning: abc (no file, no function)";
    QTest::newRow("full context") << QByteArray("a.cpp") << 12 << QByteArray("void f()")
                                  << "Warning: abc (a.cpp:12, void f())";
    QTest::newRow("file only") << QByteArray("a.cpp") << 3 << QByteArray()
                               << "Warning: abc (a.cpp:3, no function)";
}

void TestLogWindow::echoLine() {
    QFETCH(QByteArray, file);
    QFETCH(int, line);
    QFETCH(QByteArray, function);
    // Empty arrays become null pointers, like a context built without call-site information.
    const QMessageLogContext context(file.isEmpty() ? nullptr : file.constData(), line,
                                     function.isEmpty() ? nullptr : function.constData(), "default");
    LogWindowDialog dialog;
    StderrCapture err;
    // Calling outputMessage directly tests the formatting without any handler installed.
    dialog.outputMessage(QtWarningMsg, context, QStringLiteral("abc"));
    QFETCH(QString, echo);
    QCOMPARE(err.text(), echo + QLatin1Char('\n'));
}

void TestLogWindow::markupShownAsText() {
    LogWindowDialog dialog;
    StderrCapture err;
    dialog.outputMessage(QtInfoMsg, QMessageLogContext(), QStringLiteral("rev <b>2.4</b> &amp;"));
    // Tags and entities appear literally, so messages are added as plain text and never rendered
    // as markup.
    QCOMPARE(dialog.browser->toPlainText(), QStringLiteral("rev <b>2.4</b> &amp;"));
}

void TestLogWindow::otherThreadReachesDialog() {
    LogWindow window;
    QThread* appendedOn = nullptr;
    // A direct connection runs the lambda in whichever thread changes the document, so it records
    // where the append really happens.
    connect(
        window.dialog->browser->document(), &QTextDocument::contentsChanged, this,
        [&appendedOn] { appendedOn = QThread::currentThread(); }, Qt::DirectConnection);
    StderrCapture err;
    HandlerInstalled handler(&window);
    QThread* worker = QThread::create([] {
        qDebug() << "SM_A: from the worker";
        qWarning("worker warning");
    });
    worker->start();
    QVERIFY(worker->wait(5000));
    delete worker;
    // The worker has finished, but its messages reach the dialog only through the main event loop,
    // which QTRY runs while polling for up to 5 seconds.
    QTRY_COMPARE_WITH_TIMEOUT(window.dialog->browser->toPlainText(),
                              QStringLiteral("Debug: SM_A: from the worker\nWarning: worker warning"), 5000);
    // Messages from other threads are appended on the main thread.
    QCOMPARE(appendedOn, QThread::currentThread());
    const QString echo = err.text();
    QVERIFY2(echo.contains(QStringLiteral("Debug: SM_A: from the worker (")), qPrintable(echo));
    QVERIFY2(echo.contains(QStringLiteral("Warning: worker warning (")), qPrintable(echo));
}

void TestLogWindow::noWindowDropsMessages() {
    StderrCapture err;
    {
        // With no window, messages are dropped entirely, not even echoed to stderr.
        HandlerInstalled handler(nullptr);
        qWarning("dropped");
    }
    QCOMPARE(err.text(), QString());
}

void TestLogWindow::keysAndClose() {
    LogWindow window;
    window.dialog->browser->append(QStringLiteral("kept"));
    window.toggle_visibility(nullptr);
    QVERIFY(window.dialog->isVisible());
    // Escape, Return and Enter must all leave the dialog open.
    for (const Qt::Key key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter}) {
        QTest::keyClick(window.dialog, key);
        QVERIFY(window.dialog->isVisible());
    }
    QPointer<LogWindowDialog> dialog = window.dialog;
    QVERIFY(window.dialog->close());
    QVERIFY(!window.dialog->isVisible());
    // Any deferred deletion would run here, so the QPointer check that follows proves the dialog
    // survived closing.
    QApplication::processEvents();
    QVERIFY(dialog); // hidden, not destroyed
    window.toggle_visibility(nullptr);
    QVERIFY(window.dialog->isVisible());
    QCOMPARE(window.dialog->browser->toPlainText(), QStringLiteral("kept"));
}

void TestLogWindow::toggleBesideMainWindow() {
    QMainWindow main;
    main.setGeometry(100, 80, 300, 200);
    LogWindow window;
    QCOMPARE(window.dialog->size(), QSize(600, 400));
    window.toggle_visibility(&main);
    QVERIFY(window.dialog->isVisible());
    // The dialog starts at the main window's right edge (100 + 300 - 1 = 399) and shares its top
    // (80).
    QCOMPARE(window.dialog->geometry(), QRect(399, 80, 600, 400));
    window.toggle_visibility(&main);
    QVERIFY(!window.dialog->isVisible());
}

void TestLogWindow::buttons() {
    LogWindow window;
    // Button captions come from the English settings texts.
    window.dialog->setTexts(Settings::make_GUI(QStringLiteral(":resources/settings_GUI.json")));
    QCOMPARE(window.dialog->clearButton->text(), QStringLiteral("clear"));
    QCOMPARE(window.dialog->saveButton->text(), QStringLiteral("save output"));
    QCOMPARE(window.dialog->hideButton->text(), QStringLiteral("hide log"));
    window.dialog->browser->append(QStringLiteral("x"));
    window.toggle_visibility(nullptr);
    window.dialog->clearButton->click();
    QCOMPARE(window.dialog->browser->toPlainText(), QString());
    window.dialog->hideButton->click();
    QVERIFY(!window.dialog->isVisible());
}

// The buttons for support stay hidden until the program gives them texts and actions; the history is
// read again at each showing.
void TestLogWindow::supportButtons() {
    LogWindow window;
    LogWindowDialog* dialog = window.dialog;
    window.toggle_visibility(nullptr);
    // Support buttons stay hidden until setSupportActions gives them captions and callbacks.
    for (QPushButton* button : {dialog->reportButton, dialog->summaryButton, dialog->historyButton})
        QVERIFY(!button->isVisible());

    QWidget* reportParent = nullptr;
    int summaries = 0;
    QStringList history;
    LogWindowDialog::SupportActions actions;
    actions.reportCaption = QStringLiteral("Report");
    actions.summaryCaption = QStringLiteral("Summary");
    actions.historyCaption = QStringLiteral("History");
    actions.historyTitle = QStringLiteral("History title");
    actions.historyEmpty = QStringLiteral("Nothing yet");
    actions.logName = QStringLiteral("Program log");
    // The callbacks capture locals by reference so the test can see each call and change the
    // history between clicks.
    actions.saveReport = [&](QWidget* parent) { reportParent = parent; };
    actions.copySummary = [&] { ++summaries; };
    actions.history = [&] { return history; };
    dialog->setSupportActions(actions);
    QVERIFY(dialog->reportButton->isVisible());
    QCOMPARE(dialog->summaryButton->text(), QStringLiteral("Summary"));
    QCOMPARE(dialog->historyButton->accessibleName(), QStringLiteral("History"));
    QCOMPARE(QAccessible::queryAccessibleInterface(dialog->browser)->text(QAccessible::Name),
             QStringLiteral("Program log"));

    dialog->reportButton->click();
    // The report callback receives the dialog as its parent.
    QCOMPARE(reportParent, dialog);
    dialog->summaryButton->click();
    QCOMPARE(summaries, 1);

    dialog->historyButton->click();
    QVERIFY(dialog->historyDialog && dialog->historyDialog->isVisible());
    QCOMPARE(dialog->historyDialog->windowTitle(), QStringLiteral("History title"));
    // An empty history shows the historyEmpty text.
    QCOMPARE(dialog->historyView->toPlainText(), QStringLiteral("Nothing yet"));
    history = QStringList{QStringLiteral("line 1"), QStringLiteral("line 2")};
    dialog->historyButton->click();
    // Each click calls the history callback again, so the changed list shows up.
    QCOMPARE(dialog->historyView->toPlainText(), QStringLiteral("line 1\nline 2"));
}

void TestLogWindow::saveCancelled() {
    LogWindowDialog dialog;
    dialog.setTexts(Settings::make_GUI(QStringLiteral(":resources/settings_GUI.json")));
    dialog.browser->append(QStringLiteral("text"));
    dialog.show();
    QString caption;
    bool asked = false;
    answerModal([&](QWidget* modal) {
        asked = true;
        caption = modal->windowTitle();
        // An empty path answers the file dialog as cancelled.
        answerFileDialog(modal, QString());
    });
    dialog.saveButton->click();
    QVERIFY(asked);
    QCOMPARE(caption, QStringLiteral("Save Log Output"));
    QApplication::processEvents();
    // Cancelling leaves no modal widget and shows no message box.
    QVERIFY(!QApplication::activeModalWidget());
    QVERIFY(QApplication::topLevelWidgets().size() >= 1);
    for (QWidget* w : QApplication::topLevelWidgets())
        QVERIFY(!qobject_cast<QMessageBox*>(w) || !w->isVisible());
}

void TestLogWindow::saveWritesText() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("log.txt"));
    LogWindowDialog dialog;
    dialog.browser->append(QStringLiteral("one"));
    dialog.browser->append(QStringLiteral("two"));
    dialog.show();
    answerModal([&](QWidget* modal) { answerFileDialog(modal, path); });
    dialog.saveButton->click();
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The browser's lines are written joined by newlines, with no trailing newline.
    QCOMPARE(file.readAll(), QByteArray("one\ntwo"));
}

void TestLogWindow::saveErrorBox() {
    // A "directory" that is a regular file cannot hold the log file, whoever runs the test.
    QTemporaryDir dir;
    QFile plain(dir.filePath(QStringLiteral("plain")));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();
    const QString path = dir.filePath(QStringLiteral("plain/logfile.txt"));

    LogWindowDialog dialog;
    dialog.setTexts(Settings::make_GUI(QStringLiteral(":resources/settings_GUI.json")));
    dialog.browser->append(QStringLiteral("kept"));
    dialog.show();
    QString title, text;
    answerModal([&](QWidget* modal) {
        answerFileDialog(modal, path);
        // The second answerModal is armed inside the first answer, so it catches the error box
        // that follows the file dialog.
        answerModal([&](QWidget* box) {
            auto* message = qobject_cast<QMessageBox*>(box);
            QVERIFY(message);
            title = message->windowTitle();
            text = message->text();
            QCOMPARE(message->standardButtons(), QMessageBox::StandardButtons(QMessageBox::Ok));
            message->button(QMessageBox::Ok)->click();
        });
    });
    dialog.saveButton->click();
    QCOMPARE(title, QStringLiteral("Error"));
    // The message is rich text: the path is quoted and followed by a <br/> break.
    QVERIFY2(text.contains(QStringLiteral("File '") + path +
                           QStringLiteral("'<br/>cannot be opened for writing.")),
             qPrintable(text));
    // A failed save leaves the browser's text unchanged.
    QCOMPARE(dialog.browser->toPlainText(), QStringLiteral("kept"));
}

QTEST_MAIN(TestLogWindow)
#include "tst_logwindow.moc"
