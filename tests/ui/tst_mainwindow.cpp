/*
 * Tests the firmware-upgrade window that MainWindow_factory builds from Settings. It checks the
 * window's fixed and scaled geometry, the labels placed from the GUI settings, and the install
 * button and progress bar that share one rectangle. It also covers key handling, escaping of
 * status text, the verification-failure state, accessible names, keyboard focus and announcements.
 * Each test builds its own window in a QScopedPointer from either the bundled GUI resource or an
 * inline labels array. missingStatusTextStops runs the test binary again as a child process,
 * because in that case the factory ends the process.
 */
#include "ui/MainWindow.h"

#include "../common/LogCapture.h"

#include <QAccessible>
#include <QApplication>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QSignalSpy>
#include <QStyle>
#include <QtTest>

namespace {

// Loads the GUI from the bundled resource and sets the wanted firmware type and revision; the
// defaults give the "2.4.0" that shippedWindow expects in the revision label.
Settings::Settings shipped(Device::Type type = Device::VOSK,
                           const QString& revision = QStringLiteral("2.4.0")) {
    Settings::Settings settings;
    settings.gui = Settings::make_GUI(QStringLiteral(":resources/settings_GUI.json"));
    settings.desired_FW_type = type;
    settings.desired_FW_revision = revision;
    return settings;
}

// The fragment is spliced into a "labels" JSON array through arg(), so it must be one or more
// comma-separated JSON objects; the type is fixed to VOSK and no revision is set.
Settings::Settings custom(const char* labels) {
    Settings::Settings settings;
    settings.gui = Settings::GUI(QStringLiteral(R"({"labels":[%1]})").arg(QString::fromUtf8(labels)));
    settings.desired_FW_type = Device::VOSK;
    return settings;
}

// Matches only direct children whose top-left is exactly the given point, and returns every match
// so callers can assert there is exactly one; a label placed even one pixel away is not found.
QList<QLabel*> labelsAt(const QWidget* window, QPoint position) {
    QList<QLabel*> found;
    for (QLabel* label : window->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly))
        if (label->pos() == position)
            found << label;
    return found;
}

} // namespace

class TestMainWindow : public QObject {
    Q_OBJECT
private slots:
    void shippedWindow_data();
    void shippedWindow();
    void keys();
    void geometryForScale_data();
    void geometryForScale();
    void scaledWindow();
    void unitTextsEscaped();
    void statusText();
    void noStatusLabel();
    void verificationFailure();
    void labelRules();
    void missingStatusTextStops();
    void accessibleNames();
    void keyboardUpgrade();
    void announcements();
};

void TestMainWindow::shippedWindow_data() {
    QTest::addColumn<bool>("simulator");
    QTest::newRow("real unit") << false;
    QTest::newRow("simulator") << true;
}

// Runs once per row of shippedWindow_data, for a real unit and for the simulator.
void TestMainWindow::shippedWindow() {
    QFETCH(bool, simulator);
    const Settings::Settings settings = shipped();
    LogCapture log;
    QScopedPointer<MainWindow> window(MainWindow_factory(&settings, nullptr, simulator));

    QCOMPARE(window->scale, 1.0);
    QCOMPARE(window->minimumSize(), QSize(665, 517));
    QCOMPARE(window->maximumSize(), QSize(665, 517));
    const QRect centred = QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, QSize(665, 517),
                                              QGuiApplication::primaryScreen()->geometry());
    // The window is centred on the primary screen and then lowered by 50 pixels.
    QCOMPARE(window->geometry().topLeft(), centred.topLeft() + QPoint(0, 50));

    // The install button and the progress bar occupy the same 250 by 40 rectangle; the bar stays
    // hidden until a transfer shows it.
    QCOMPARE(window->installButton->geometry(), QRect(207, 417, 250, 40));
    QCOMPARE(window->installButton->text(), QStringLiteral("5. Click to start upgrade"));
    QCOMPARE(window->installButton->objectName(), QStringLiteral("GUI_8"));
    QVERIFY(!window->installButton->isEnabled());
    QVERIFY(!window->downloadMode);
    QCOMPARE(window->progressBar->geometry(), QRect(207, 417, 250, 40));
    QVERIFY(window->progressBar->isHidden());
    // Both log lines are matched as written, including the double space in the second.
    QVERIFY(log.contains(QStringLiteral("info: MainWindow downloadMode: setEnabled false")));
    QVERIFY(log.contains(QStringLiteral("info: Download  disabled")));

    // Each entry pairs a label's exact top-left with a fragment of its text; every one must
    // resolve to a single visible label.
    const struct {
        QPoint position;
        const char* fragment;
    } expected[] = {{{37, 32}, "Veltaro Lx-50"},
                    {{400, 32}, "2.4.0"},
                    {{37, 270}, "Follow the steps below"},
                    {{37, 320}, "1. Disconnect power cable"},
                    {{37, 350}, "2. Wait at least 2 minutes"},
                    {{37, 380}, "3. Press and hold"},
                    {{37, 428}, "4. Connect USB-cable"},
                    {{37, 463}, "Note: Once the update is finished"}};
    for (const auto& e : expected) {
        const QList<QLabel*> labels = labelsAt(window.get(), e.position);
        QCOMPARE(labels.size(), 1);
        QVERIFY2(labels.front()->text().contains(QLatin1String(e.fragment)),
                 qPrintable(labels.front()->text()));
        QVERIFY(labels.front()->isVisible());
    }
    // The revision label is 228 wide and right-aligned, so its text ends at x 628.
    QCOMPARE(labelsAt(window.get(), {400, 32}).front()->width(), 228);
    QVERIFY(labelsAt(window.get(), {400, 32}).front()->alignment() & Qt::AlignRight);
    // The label holding the "Note" text is the status label, and it starts with the status_noDev
    // message.
    QCOMPARE(window->statusLabel, labelsAt(window.get(), {37, 463}).front());
    QCOMPARE(window->statusLabel->text(), settings.gui.text(QStringLiteral("status_noDev")));

    // The simulator line exists only in simulator mode; no debug line is made at 480,427 in either
    // mode.
    const QList<QLabel*> simLabels = labelsAt(window.get(), {480, 407});
    QCOMPARE(simLabels.size(), simulator ? 1 : 0);
    if (simulator)
        QCOMPARE(simLabels.front()->text(), QStringLiteral("Simulator mode"));
    QVERIFY(labelsAt(window.get(), {480, 427}).isEmpty()); // debug_mode
    // The link to a report for support, hidden until a failure is shown, right of the install button.
    QVERIFY(window->reportLink && !window->reportLink->isVisible());
    QCOMPARE(window->reportLink->pos(), QPoint(480, 430));
    QVERIFY(window->reportLink->geometry().right() < window->width());
    QVERIFY(!window->reportLink->geometry().intersects(window->installButton->geometry()));
    QVERIFY(window->reportLink->text().contains(QLatin1String("href=\"save-report\"")));
    // 8 labels of the settings, the simulator line and the link; nothing else.
    QCOMPARE(window->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly).size(), simulator ? 10 : 9);

    const QList<Circle*> circles = window->findChildren<Circle*>();
    QCOMPARE(circles.size(), 1);
    // The ring's widget is 40 by 40 at 275,267, which makes its centre 295,287 with radius 20, the
    // row "1" values below; the drawn ring is inset 2 pixels on each side.
    QCOMPARE(circles.front()->geometry(), QRect(275, 267, 40, 40));
    QCOMPARE(circles.front()->ringRect(), QRect(2, 2, 36, 36));
}

void TestMainWindow::keys() {
    const Settings::Settings settings = shipped();
    QScopedPointer<MainWindow> window(MainWindow_factory(&settings, nullptr, false));
    QSignalSpy finished(window.get(), &MainWindow::finished);
    QSignalSpy changed(window.get(), &MainWindow::downloadModeChanged);

    // A enables download and Shift+A disables it; each change emits downloadModeChanged, giving
    // two.
    QTest::keyClick(window.get(), Qt::Key_A);
    QVERIFY(window->installButton->isEnabled());
    QTest::keyClick(window.get(), Qt::Key_A, Qt::ShiftModifier);
    QVERIFY(!window->installButton->isEnabled());
    QCOMPARE(changed.count(), 2);

    // B and Return emit no finished; Escape and Q each emit one, and the window stays visible, so
    // finished does not close it.
    QTest::keyClick(window.get(), Qt::Key_B);
    QTest::keyClick(window.get(), Qt::Key_Return);
    QCOMPARE(finished.count(), 0);
    QTest::keyClick(window.get(), Qt::Key_Escape);
    QCOMPARE(finished.count(), 1);
    QTest::keyClick(window.get(), Qt::Key_Q);
    QCOMPARE(finished.count(), 2);
    QVERIFY(window->isVisible());

    // Setting the same mode again still announces it.
    window->disableDownload();
    QCOMPARE(changed.count(), 3);
    window->enableDownload();
    QVERIFY(window->installButton->isEnabled());
}

void TestMainWindow::geometryForScale_data() {
    QTest::addColumn<double>("scale");
    QTest::addColumn<QSize>("fixedSize");
    QTest::addColumn<QSize>("centredSize");
    QTest::addColumn<int>("drop");
    QTest::addColumn<QRect>("button");
    QTest::addColumn<int>("wideLabel");
    QTest::addColumn<QPoint>("ringCenter");
    QTest::addColumn<int>("ringRadius");
    QTest::addColumn<int>("ringStroke");
    QTest::newRow("1") << 1.0 << QSize(665, 517) << QSize(665, 517) << 50 << QRect(207, 417, 250, 40) << 228
                       << QPoint(295, 287) << 20 << 5;
    // At 1.5, 665 becomes 997.5 and 517 becomes 775.5: fixedSize drops the half (997 by 775) while
    // centredSize rounds it up (998 by 776). The button origin 310.5,625.5 also drops to 310,625,
    // but the ring centre 442.5,430.5 rounds to 443,431. Drop 75, label 342 and radius 30 come out
    // exact, and the stroke of 7.5 becomes 7.
    QTest::newRow("1.5") << 1.5 << QSize(997, 775) << QSize(998, 776) << 75 << QRect(310, 625, 375, 60) << 342
                         << QPoint(443, 431) << 30 << 7;
}

void TestMainWindow::geometryForScale() {
    QFETCH(double, scale);
    // window_geometry and scaled_circles are checked on their own here, without building a window.
    const WindowGeometry g = window_geometry(scale);
    QTEST(g.fixedSize, "fixedSize");
    QTEST(g.centredSize, "centredSize");
    QTEST(g.drop, "drop");
    QTEST(g.button, "button");
    QTEST(g.wideLabelWidth, "wideLabel");
    const std::vector<Circle::Data> circles = scaled_circles(shipped().gui.circles, scale);
    QCOMPARE(int(circles.size()), 1);
    QTEST(circles.front().center, "ringCenter");
    QTEST(circles.front().radius, "ringRadius");
    QTEST(circles.front().pen_width, "ringStroke");
}

// Run at scale 1 and, by CTest, once more on a screen of 144 logical dots per inch (scale 1.5).
void TestMainWindow::scaledWindow() {
    const Settings::Settings settings = shipped();
    QScopedPointer<MainWindow> window(MainWindow_factory(&settings, nullptr, false));
    // The scale is the primary screen's logical DPI over 96, so 144 DPI gives 1.5.
    const double scale = QGuiApplication::primaryScreen()->logicalDotsPerInchX() / 96.0;
    QCOMPARE(window->scale, scale);
    const WindowGeometry g = window_geometry(scale);
    QCOMPARE(window->minimumSize(), g.fixedSize);
    QCOMPARE(window->maximumSize(), g.fixedSize);
    QCOMPARE(window->installButton->geometry(), g.button);
    QCOMPARE(window->progressBar->geometry(), g.button);
    // Centring uses centredSize rather than fixedSize, which at 1.5 is one pixel larger in each
    // direction.
    const QRect centred = QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, g.centredSize,
                                              QGuiApplication::primaryScreen()->geometry());
    QCOMPARE(window->geometry().topLeft(), centred.topLeft() + QPoint(0, g.drop));
    // Label positions are scaled with qRound; at 1.5 the version label sits at 600,48 and the
    // status label at 56,695 (37 and 463 times 1.5 are 55.5 and 694.5).
    const QPoint versionAt(qRound(400 * scale), qRound(32 * scale));
    QCOMPARE(labelsAt(window.get(), versionAt).size(), 1);
    QCOMPARE(labelsAt(window.get(), versionAt).front()->width(), g.wideLabelWidth);
    QCOMPARE(labelsAt(window.get(), QPoint(qRound(37 * scale), qRound(463 * scale))).front(),
             window->statusLabel);
    const Circle* ring = window->findChild<Circle*>();
    QVERIFY(ring);
    const Circle::Data expected = scaled_circles(settings.gui.circles, scale).front();
    QCOMPARE(ring->data().center, expected.center);
    QCOMPARE(ring->data().radius, expected.radius);
    if (scale == 1.5) {
        QCOMPARE(window->minimumSize(), QSize(997, 775));
        QCOMPARE(window->installButton->geometry(), QRect(310, 625, 375, 60));
        QCOMPARE(labelsAt(window.get(), versionAt).front()->width(), 342);
        // The ring widget is the square around the scaled centre, so its corner is 443 - 30, 431 -
        // 30 = 413,401 and each side is twice the radius.
        QCOMPARE(ring->geometry(), QRect(443 - 30, 431 - 30, 60, 60));
    }
}

void TestMainWindow::unitTextsEscaped() {
    // A product name with "&" and a revision holding markup show as written.
    const Settings::Settings settings = shipped(Device::BRAN, QStringLiteral("<i>9</i> & %2"));
    QScopedPointer<MainWindow> window(MainWindow_factory(&settings, nullptr, false));
    QLabel* name = labelsAt(window.get(), {37, 32}).front();
    QLabel* revision = labelsAt(window.get(), {400, 32}).front();
    QVERIFY(name->text().contains(QStringLiteral("Veltaro M3 &amp; M3S")));
    QVERIFY(revision->text().contains(QStringLiteral("&lt;i&gt;9&lt;/i&gt; &amp; %2")));
    // The label is rich text, so the revision's markup is shown only because it arrives escaped.
    QCOMPARE(revision->textFormat(), Qt::RichText);
}

void TestMainWindow::statusText() {
    const Settings::Settings settings = shipped();
    QScopedPointer<MainWindow> window(MainWindow_factory(&settings, nullptr, false));
    // The template is filled with the two values, each HTML-escaped, and the result is wrapped in
    // a black 9pt span.
    window->setStatusText(settings.gui.text(QStringLiteral("status_devRev")),
                          {QStringLiteral("Lx-50"), QStringLiteral("<b>2.3.1</b>")});
    QCOMPARE(window->statusLabel->text(),
             QStringLiteral(
                 "<span style=\"color:#000000; font-size:9pt\">Connected to a Lx-50 with firmware version "
                 "&lt;b&gt;2.3.1&lt;/b&gt;</span>"));
    QCOMPARE(window->statusLabel->textFormat(), Qt::RichText);
    // A plain template with a value that looks like markup stays plain text.
    window->setStatusText(QStringLiteral("Unit %1"), {QStringLiteral("<b>x</b>")});
    // With a template that has no markup, the value stays unescaped and the label switches back to
    // plain text.
    QCOMPARE(window->statusLabel->text(), QStringLiteral("Unit <b>x</b>"));
    QCOMPARE(window->statusLabel->textFormat(), Qt::PlainText);
}

void TestMainWindow::noStatusLabel() {
    // Both entries use create false, so neither the status label nor a label for "8b2" exists.
    const Settings::Settings settings = custom(R"({"id":"status_noDev","create":false,"text":"none"},
                                                  {"id":"8b2","create":false,"text":"go"})");
    QScopedPointer<MainWindow> window(MainWindow_factory(&settings, nullptr, false));
    QVERIFY(!window->statusLabel);
    // Status text and the failure display must both work without a status label; the failure
    // display still enables the button.
    window->setStatusText(QStringLiteral("<b>%1</b>"), {QStringLiteral("x")});
    window->showVerificationFailed();
    QVERIFY(window->installButton->isEnabled());
    // No direct-child label at all, so the report link is not made either.
    QVERIFY(window->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly).isEmpty());
}

void TestMainWindow::verificationFailure() {
    const Settings::Settings settings = shipped();
    QScopedPointer<MainWindow> window(MainWindow_factory(&settings, nullptr, false));
    // Two passes on the same window: the first clears the failure by clicking the button, the
    // second by disabling download.
    for (const bool clearByClick : {true, false}) {
        window->disableDownload();
        window->progressBar->startAutoProgress(QStringLiteral("Uploading & verifying"), 0.5);
        QVERIFY(window->progressBar->isVisible());

        // The failure hides the bar, stops its timer and resets it to the minimum. It then shows
        // the button enabled, with the failure caption in red and in the same rectangle.
        window->showVerificationFailed();
        QVERIFY(window->progressBar->isHidden());
        QVERIFY(!window->progressBar->timer->isActive());
        QCOMPARE(window->progressBar->value(), window->progressBar->minimum());
        QVERIFY(window->installButton->isVisible());
        QVERIFY(window->installButton->isEnabled());
        QCOMPARE(window->installButton->text(), QStringLiteral("Verification failed. Click to try again"));
        QCOMPARE(window->installButton->palette().color(QPalette::ButtonText), QColor(0xC0, 0, 0));
        QCOMPARE(window->installButton->geometry(), QRect(207, 417, 250, 40));

        if (clearByClick) {
            window->installButton->click(); // a new attempt starts
            QVERIFY(window->installButton->isEnabled());
        } else {
            window->disableDownload(); // the unit went away
            QVERIFY(!window->installButton->isEnabled());
        }
        // Either way of leaving the failure restores the normal caption and a text colour other
        // than the failure red.
        QCOMPARE(window->installButton->text(), QStringLiteral("5. Click to start upgrade"));
        QVERIFY(window->installButton->palette().color(QPalette::ButtonText) != QColor(0xC0, 0, 0));
    }
}

void TestMainWindow::labelRules() {
    // Each entry exercises one placement rule: label versus button caption, create false, a zero
    // x, a line break, the white flag, empty text and font size.
    const Settings::Settings settings =
        custom(R"({"id":"status_noDev","position":{"x":10,"y":400},"text":"s"},
        {"id":"8b2","position":{"x":10,"y":10},"text":"caption as label"},
        {"id":"sim_mode","position":{"x":10,"y":30},"create":false,"text":"never"},
        {"id":"other","position":{"x":0,"y":50},"text":"corner"},
        {"id":"two_lines","position":{"x":10,"y":100},"text":"one\ntwo","white":false},
        {"id":"empty","position":{"x":10,"y":200},"text":""},
        {"id":"big","position":{"x":10,"y":300},"size":22,"text":"big"})");
    QScopedPointer<MainWindow> window(MainWindow_factory(&settings, nullptr, false));
    // A created "8b2" entry appears as a plain label at its position and leaves the install button
    // without text.
    QCOMPARE(window->installButton->text(), QString());
    QCOMPARE(labelsAt(window.get(), {10, 10}).front()->text(), QStringLiteral("caption as label"));
    QVERIFY(labelsAt(window.get(), {10, 30}).isEmpty());
    // The entry at 0,50 is found at the window origin rather than at its y.
    QCOMPARE(labelsAt(window.get(), {0, 0}).front()->text(), QStringLiteral("corner"));
    // An entry with empty text makes no label.
    QVERIFY(labelsAt(window.get(), {10, 200}).isEmpty());

    QLabel* twoLines = labelsAt(window.get(), {10, 100}).front();
    // A text with one line break is sized to exactly two lines of its font, and with white false
    // it is styled black.
    QCOMPARE(twoLines->height(), 2 * QFontMetrics(twoLines->font()).height());
    QVERIFY(twoLines->styleSheet().contains(QStringLiteral("color : black")));

    QLabel* big = labelsAt(window.get(), {10, 300}).front();
    // The pixel size is 22 times the screen's physical DPI over 110, truncated to an int.
    QCOMPARE(big->font().pixelSize(),
             int(22 * QGuiApplication::primaryScreen()->physicalDotsPerInch() / 110.0));
}

// The factory stops the program; the test runs it in a child copy of itself.
void TestMainWindow::missingStatusTextStops() {
    // In the child, an empty status_noDev text must make the factory end the process, so the
    // return is reached only if it does not.
    if (qEnvironmentVariableIsSet("TST_MAINWINDOW_CHILD")) {
        const Settings::Settings settings = custom(R"({"id":"status_noDev","text":""})");
        MainWindow_factory(&settings, nullptr, false);
        return;
    }
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TST_MAINWINDOW_CHILD"), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    // The child runs only this test function, named on its command line, with the environment
    // variable set.
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("missingStatusTextStops")});
    QVERIFY(child.waitForFinished(30000));
    // The child must end by crashing, not by exiting normally, within 30 seconds.
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    const QString output =
        QString::fromLocal8Bit(child.readAllStandardOutput() + child.readAllStandardError());
    QVERIFY2(output.contains(QStringLiteral("No message with id 'status_noDev' found, aborting")),
             qPrintable(output));
    // No "Download " log line appears, so the process stops before download mode is set up.
    QVERIFY(!output.contains(QStringLiteral("Download ")));
}

// QTEST_MAIN and the moc include come before the last three slot definitions; that is allowed
// because the class declares them above.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"

// What a screen reader names each part: plain words in place of markup and line breaks, the bar its caption.
void TestMainWindow::accessibleNames() {
    const Settings::Settings settings = shipped();
    QScopedPointer<MainWindow> window(MainWindow_factory(&settings, nullptr, false));
    QStringList names;
    for (QLabel* label : window->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly)) {
        QAccessibleInterface* a11y = QAccessible::queryAccessibleInterface(label);
        // Every direct-child label must report the static-text role and a non-empty name free of
        // tags, line breaks and unfilled "%1".
        QCOMPARE(a11y->role(), QAccessible::StaticText);
        const QString name = a11y->text(QAccessible::Name);
        QVERIFY2(!name.isEmpty() && !name.contains('<') && !name.contains('\n') && !name.contains("%1"),
                 qPrintable(name));
        names << name;
    }
    QVERIFY2(names.contains("Firmware upgrade Veltaro Lx-50"), qPrintable(names.join(" | ")));
    QVERIFY(names.contains("Firmware version: 2.4.0"));
    QVERIFY(names.contains("3. Press and hold left continuous light button while connecting power cable"));

    // The status line, rich text with a value in it.
    window->setStatusText(settings.gui.text("status_devRev"), {"Lx-50", "<1.0>"});
    // The value went into the rich label escaped, yet the accessible name gives back the literal
    // "<1.0>".
    QCOMPARE(QAccessible::queryAccessibleInterface(window->statusLabel)->text(QAccessible::Name),
             QString("Connected to a Lx-50 with firmware version <1.0>"));

    QAccessibleInterface* button = QAccessible::queryAccessibleInterface(window->installButton);
    QCOMPARE(button->role(), QAccessible::Button);
    QCOMPARE(button->text(QAccessible::Name), QString("5. Click to start upgrade"));
    // The button is disabled at first and becomes enabled in the failure state, with the failure
    // caption as its name.
    QVERIFY(button->state().disabled);
    window->showVerificationFailed();
    QCOMPARE(button->text(QAccessible::Name), QString("Verification failed. Click to try again"));
    QVERIFY(!button->state().disabled);

    ProgressBar* bar = window->progressBar;
    QAccessibleInterface* a11yBar = QAccessible::queryAccessibleInterface(bar);
    QCOMPARE(a11yBar->role(), QAccessible::ProgressBar);
    // With no format set, the bar's name and description both fall back to "Upgrade progress"; a
    // format then becomes the name, and an empty format brings the fallback back.
    QCOMPARE(a11yBar->text(QAccessible::Name), QString("Upgrade progress"));
    QCOMPARE(a11yBar->text(QAccessible::Description), QString("Upgrade progress"));
    bar->showProgress("Upgrading firmware: writing", 60);
    QCOMPARE(a11yBar->text(QAccessible::Name), QString("Upgrading firmware: writing"));
    QCOMPARE(a11yBar->valueInterface()->currentValue().toInt(), 60);
    bar->startAutoProgress("Uploading & verifying", 0.5);
    QCOMPARE(a11yBar->text(QAccessible::Name), QString("Uploading & verifying"));
    bar->setFormat(QString());
    QCOMPARE(a11yBar->text(QAccessible::Name), QString("Upgrade progress"));
}

// The upgrade from the keyboard alone: the offered button has the focus, Enter and Space click it, Tab
// reaches the links of the status line and of the report (Enter and Space open them too), and A, Escape
// and Q keep their meaning.
void TestMainWindow::keyboardUpgrade() {
    const Settings::Settings settings = shipped();
    QScopedPointer<MainWindow> window(MainWindow_factory(&settings, nullptr, false));
    // The window must be active before focus and key events reach its widgets; QTRY waits for the
    // window system to confirm it.
    QApplication::setActiveWindow(window.get());
    QTRY_VERIFY(window->isActiveWindow());
    QSignalSpy clicked(window->installButton, &QPushButton::clicked);
    QSignalSpy finished(window.get(), &MainWindow::finished);

    window->enableDownload();
    QVERIFY(window->installButton->hasFocus());
    // The focus is seen: a frame in the window's blue along the button's edge.
    const QImage focused = window->installButton->grab().toImage();
    // The pixel at x 1 halfway down the button must be the focus frame's blue.
    QCOMPARE(focused.pixelColor(1, focused.height() / 2), QColor(0x1C, 0x6F, 0xE0));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Enter);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    // Return, keypad Enter and Space each click the focused button, giving three clicks.
    QCOMPARE(clicked.count(), 3);

    // The window's own keys, with the button in hand.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_A);
    QVERIFY(!window->installButton->isEnabled());
    // Once the button is disabled it may no longer hold focus, so the key goes to the window if no
    // widget has it.
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : window.get(), Qt::Key_A);
    QVERIFY(window->installButton->isEnabled());
    // Turning download back on returns focus to the button.
    QVERIFY(window->installButton->hasFocus());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Q);
    // Escape and Q sent to the button still emit finished, one each.
    QCOMPARE(finished.count(), 2);

    // Tab: the button, the link in the status line, the report link, and round again.
    window->setStatusText(settings.gui.text("status_accessDeniedInstall"), {"/usr/bin/veltaro-upgrade"});
    window->reportLink->show();
    QSignalSpy statusLink(window->statusLabel, &QLabel::linkActivated);
    QSignalSpy reportLink(window->reportLink, &QLabel::linkActivated);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), window->statusLabel);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    QCOMPARE(statusLink.count(), 2);
    // Both Return and Space activate the status link, and the first activation carries the link
    // target "install-udev-rule".
    QCOMPARE(statusLink.at(0).at(0).toString(), QString("install-udev-rule"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), window->reportLink);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QCOMPARE(reportLink.count(), 1);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    QCOMPARE(reportLink.count(), 2);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    // Tab from the report link wraps around to the install button.
    QCOMPARE(QApplication::focusWidget(), window->installButton);

    // A status line without a link is no stop.
    window->setStatusText(settings.gui.text("status_devConn"), {"Lx-50"});
    window->reportLink->hide();
    // With the report link hidden and no link in the status text, the button is the only stop, so
    // Tab keeps it.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), window->installButton);
}

void TestMainWindow::announcements() {
    const Settings::Settings settings = shipped();
    QScopedPointer<MainWindow> window(MainWindow_factory(&settings, nullptr, false));
    QAccessibleInterface* announcer = QAccessible::queryAccessibleInterface(window->announcer);
    // The announcer reports the notification role and takes no focus (a NoFocus policy is zero).
    QCOMPARE(announcer->role(), QAccessible::Notification);
    QVERIFY(!window->announcer->focusPolicy());
    QSignalSpy announced(window.get(), &MainWindow::announced);
    window->announce("Done. Disconnect USB cable.");
    QCOMPARE(announcer->text(QAccessible::Name), QString("Done. Disconnect USB cable."));
    QCOMPARE(announced.count(), 1);
    // Announcing an empty string emits no announced signal.
    window->announce(QString());
    QCOMPARE(announced.count(), 1);
}
