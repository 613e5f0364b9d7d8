/*
 * MainWindow_factory builds the upgrade window from the settings: the window itself, its install
 * button, the labels, the progress bar, the report link and the circles. Each is placed from a
 * 665×517 design, scaled by the screen's logical DPI (1.0 on macOS). A download-mode flag, changed
 * by enableDownload, disableDownload, toggleDownload or the A key, reaches the install button
 * through downloadModeChanged and updateDownloadMode. A verification failure shows on the install
 * button in a failure look until a click or leaving download mode clears it. preload_background
 * can decode the background ahead on another thread, and a hidden Announcer widget carries spoken
 * notifications to screen readers.
 */
#include "ui/MainWindow.h"

#include "device/Device.h"
#include "files/support_misc.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCloseEvent>
#include <QDebug>
#include <QFocusEvent>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>
#include <QStyle>
#include <QTextDocument>
#include <QTextDocumentFragment>

#include <algorithm>
#include <cmath>
#include <future>

namespace {

const QString background_path = QStringLiteral(":/resources/background.jpg");

// Shared by preload_background and background_image; valid only from the start of a decode until
// its result is taken.
std::future<QImage>& background_decoding() {
    static std::future<QImage> decoding;
    return decoding;
}

// The decoded background, decoded here where nobody started it earlier.
const QImage& background_image() {
    static QImage image;
    std::future<QImage>& decoding = background_decoding();
    // get() takes the result once and leaves the future invalid; with no decode started, or a
    // failed one, the image is loaded here on the calling thread. The static keeps it for later
    // windows.
    if (decoding.valid())
        image = decoding.get();
    if (image.isNull())
        image = QImage(background_path);
    return image;
}

// The window's size in design pixels; every position taken from the settings is in this space and
// multiplied by scale.
constexpr int design_width = 665;
constexpr int design_height = 517;

// Pixel size factor of label fonts, fixed once for the process.
double pixelScale() {
    static double value = 0;
    // Zero means not yet computed. At 110 dots per inch the factor is 1.0 and at 220 it is 2.0, so
    // a label of size 12 gets 24 pixels; on Windows the factor is multiplied by 1.3 again.
    if (value == 0) {
        value = QGuiApplication::primaryScreen()->physicalDotsPerInch() / 110.0;
        if (support_misc::compiled_for_platform(support_misc::windows))
            value *= 1.3;
    }
    return value;
}

// The button's look while it shows a failure; the dynamic property "failure" switches it. With the
// keyboard's focus it wears a frame that is seen on any style.
const QString install_button_style = QStringLiteral(
    "QPushButton[failure=\"true\"] { color: #C00000; font-weight: bold; }"
    "QPushButton:focus { border: 3px solid #1C6FE0; border-radius: 4px; background-color: #F6F6F6; }");

void set_failure_look(QPushButton* button, bool failure) {
    // Read by the "failure" selector in install_button_style.
    button->setProperty("failure", failure);
    // A changed property is seen only by a fresh polish.
    button->style()->unpolish(button);
    button->style()->polish(button);
}

// What the window's announcer is to a screen reader: a notification, which is spoken when it shows.
class Announcer : public QWidget {
    Q_OBJECT
public:
    // A 1×1 widget in the corner that never takes focus or mouse clicks; it only carries the
    // accessible name that announce sets.
    explicit Announcer(QWidget* parent) : QWidget(parent) {
        setFocusPolicy(Qt::NoFocus);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setGeometry(0, 0, 1, 1);
    }
};

// A label whose links are reached with Tab: coming in with Tab selects its first link (its last with
// Shift+Tab) at once, so that Enter opens it, instead of stopping first on the label as a whole. Space
// opens it too, as it clicks a button.
class LinkLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;

protected:
    void keyPressEvent(QKeyEvent* event) override {
        // Space is first tried as Return. The copy starts ignored, so its accepted state tells
        // whether QLabel acted on it, as it does when a link is selected; otherwise Space goes on
        // to QLabel's ordinary handling.
        if (event->key() == Qt::Key_Space && event->modifiers() == Qt::NoModifier) {
            QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
            enter.ignore();
            QLabel::keyPressEvent(&enter);
            if (enter.isAccepted()) {
                event->accept();
                return;
            }
        }
        QLabel::keyPressEvent(event);
    }

    void focusInEvent(QFocusEvent* event) override {
        QLabel::focusInEvent(event);
        // QLabel's focusNextPrevChild moves among the links in its text, selecting the first one
        // for Tab or the last for Shift+Tab.
        if (event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason)
            QLabel::focusNextPrevChild(event->reason() == Qt::TabFocusReason);
    }
};

QAccessibleInterface* announcer_accessible(const QString& class_name, QObject* object) {
    // Only widgets whose class name is "Announcer" get the notification role; nullptr leaves every
    // other object to Qt's own interfaces.
    if (class_name == QLatin1String("Announcer") && object && object->isWidgetType())
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Notification);
    return nullptr;
}

} // namespace

QString accessible_text(const QString& text) {
    // Plain text only has its whitespace collapsed; rich text loses its markup first, so "<b>No
    // unit</b>" is read as "No unit".
    if (!Qt::mightBeRichText(text))
        return text.simplified();
    return QTextDocumentFragment::fromHtml(text).toPlainText().simplified();
}

InstallButton::InstallButton(QWidget* parent) : QPushButton(parent) {
    setFlat(false);
    setEnabled(true);
    setMinimumHeight(30);
    setObjectName(QStringLiteral("GUI_8"));
    // Enter clicks it as Space does, also outside a dialog.
    setAutoDefault(true);
    setStyleSheet(install_button_style);
    // Connected first, so this line is logged before any slot connected to clicked later runs.
    connect(this, &QPushButton::clicked, [] { qInfo() << "Install clicked"; });
}

WindowGeometry window_geometry(double scale) {
    // fixedSize truncates and centredSize rounds, so the two can differ by a pixel: at scale 1.5
    // the width is 997 when fixed but 998 for centring.
    WindowGeometry g;
    g.fixedSize = QSize(int(design_width * scale), int(design_height * scale));
    g.centredSize = QSize(qRound(design_width * scale), qRound(design_height * scale));
    // How far the centred window is moved down.
    g.drop = qRound(50 * scale);
    // The button's design rectangle is (207, 417, 250, 40); the progress bar takes the same place.
    g.button = QRect(int(207 * scale), int(417 * scale), int(250 * scale), int(40 * scale));
    g.wideLabelWidth = int(228 * scale);
    return g;
}

std::vector<Circle::Data> scaled_circles(const std::vector<Settings::CircleData>& circles, double scale) {
    std::vector<Circle::Data> out;
    out.reserve(circles.size());
    // Centres are rounded, while radius and pen width are truncated: at scale 1.5 a centre (101,
    // 50) becomes (152, 75) and a radius of 15 becomes 22.
    for (const Settings::CircleData& c : circles)
        out.push_back({QPoint(qRound(c.center.x() * scale), qRound(c.center.y() * scale)),
                       int(c.radius * scale), int(c.pen_width * scale), c.color});
    return out;
}

MainWindow::MainWindow(const Settings::Settings* settings, QWidget* parent)
    : QMainWindow(parent), settings(settings) {
    auto* central = new QWidget(this);
    // Takes the background decoded ahead, if there is one, or decodes it now.
    background = QPixmap::fromImage(background_image());
    // 144 logical dots per inch give a scale of 1.5; on macOS the scale stays 1.0.
    scale = support_misc::compiled_for_platform(support_misc::macOS)
                ? 1.0
                : QGuiApplication::primaryScreen()->logicalDotsPerInchX() / 96.0;
    setCentralWidget(central);
    // The static installs the factory once per process, however many windows are made.
    static const bool factory_installed = [] {
        QAccessible::installFactory(announcer_accessible);
        return true;
    }();
    Q_UNUSED(factory_installed);
    announcer = new Announcer(this);
    // The button and the progress bar do not exist yet here; the factory calls setupGeometry again
    // once they do.
    setupGeometry();
    // Set before the connection is made, so the constructor sends no signal.
    downloadMode = false;
    connect(this, &MainWindow::downloadModeChanged, this, &MainWindow::updateDownloadMode);
}

void MainWindow::setupGeometry() {
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const WindowGeometry g = window_geometry(scale);
    setFixedSize(g.fixedSize);
    // Centred on the primary screen at the rounded size, then moved down by drop; setFixedSize has
    // already fixed the truncated size.
    setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, g.centredSize, screen));
    move(pos() + QPoint(0, g.drop));
    if (installButton)
        installButton->setGeometry(g.button);
    if (progressBar) {
        progressBar->setGeometry(g.button);
        // The progress bar shares the button's place and stays hidden until a progress call shows
        // it.
        progressBar->hide();
    }
}

void MainWindow::enableDownload() {
    downloadMode = true;
    // Each of these three emits downloadModeChanged even when the flag keeps its value;
    // updateDownloadMode applies it.
    emit downloadModeChanged();
}

void MainWindow::disableDownload() {
    downloadMode = false;
    emit downloadModeChanged();
}

void MainWindow::toggleDownload() {
    downloadMode = !downloadMode;
    emit downloadModeChanged();
}

void MainWindow::updateDownloadMode() {
    if (installButton) {
        qInfo() << "MainWindow downloadMode: setEnabled" << downloadMode;
        installButton->setEnabled(downloadMode);
        // Offered with nothing else in hand: Enter or Space starts the upgrade at once.
        const QWidget* focused = focusWidget();
        // Focus moves to the button only when nothing usable holds it, so a link or button in use
        // keeps the focus.
        if (downloadMode && (!focused || !focused->isEnabled() || !focused->isVisible()))
            installButton->setFocus(Qt::OtherFocusReason);
    }
    qInfo() << "Download " << (downloadMode ? "enabled" : "disabled");
    // Leaving download mode also takes a failure caption off the button.
    if (!downloadMode)
        clearVerificationFailed();
}

void MainWindow::setStatusText(const QString& text_template, const QStringList& values) {
    if (!statusLabel)
        return;
    // Fixed from the template, so that values put into it can never switch the label to rich text.
    statusLabel->setTextFormat(Qt::mightBeRichText(text_template) ? Qt::RichText : Qt::PlainText);
    const QString text = Settings::fill_text(text_template, values);
    statusLabel->setText(text);
    statusLabel->setAccessibleName(accessible_text(text));
    // A link in it (the rule's installation) is reached with Tab like a button; without one the line is
    // no stop.
    const bool link = text.contains(QLatin1String("<a "));
    statusLabel->setTextInteractionFlags(link ? Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard
                                              : Qt::LinksAccessibleByMouse);
    statusLabel->setFocusPolicy(link ? Qt::StrongFocus : Qt::NoFocus);
}

void MainWindow::announce(const QString& text) {
    // Empty text is not announced.
    if (text.isEmpty() || !announcer)
        return;
    // The name is set before the ObjectShow event so that the screen reader reads the new text;
    // the announced signal follows.
    announcer->setAccessibleName(text);
    QAccessibleEvent shown(announcer, QAccessible::ObjectShow);
    QAccessible::updateAccessibility(&shown);
    emit announced(text);
}

void MainWindow::showProgress(const QString& caption, int value) {
    // Each progress call does nothing while there is no progress bar.
    if (progressBar)
        progressBar->showProgress(caption, value);
}

void MainWindow::showProgressFull(const QString& caption) {
    if (progressBar)
        progressBar->showProgress(caption, progressBar->maximum());
}

void MainWindow::showProgressEmpty(const QString& caption) {
    if (progressBar)
        progressBar->showProgress(caption, progressBar->minimum());
}

void MainWindow::startProgressFill(const QString& caption, double seconds) {
    if (progressBar)
        progressBar->startAutoProgress(caption, seconds);
}

void MainWindow::hideProgress() {
    if (!progressBar)
        return;
    // The timer is stopped so that an automatic fill does not go on behind the hidden bar.
    progressBar->timer->stop();
    progressBar->setFormat(QString());
    progressBar->hide();
}

void MainWindow::showVerificationFailed(const QString& caption) {
    if (progressBar) {
        progressBar->timer->stop();
        // The bar is reset to its minimum and hidden. The button takes its place with the given
        // caption or, when none is given, the text of "button_verificationFailed".
        progressBar->setValue(progressBar->minimum());
        progressBar->hide();
    }
    const QString shown =
        caption.isEmpty() ? settings->gui.text(QStringLiteral("button_verificationFailed")) : caption;
    if (installButton) {
        installButton->setText(shown);
        set_failure_look(installButton, true);
        installButton->show();
    }
    verificationFailedShown = true;
    qInfo() << "Verification failure shown:" << shown;
    // Download mode is turned on so that the user can try again; with the mode on,
    // updateDownloadMode leaves the failure look in place.
    enableDownload();
}

void MainWindow::clearVerificationFailed() {
    // Only a failure that is shown gets undone; the caption returns to installCaption, which
    // add_labels takes from the record "8b2".
    if (!verificationFailedShown)
        return;
    verificationFailedShown = false;
    if (installButton) {
        installButton->setText(installCaption);
        set_failure_look(installButton, false);
    }
}

void MainWindow::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    // A toggles download mode, and Escape or Q emits finished; no key reaches QMainWindow's own
    // handling.
    case Qt::Key_A:
        toggleDownload();
        break;
    case Qt::Key_Escape:
    case Qt::Key_Q:
        emit finished();
        break;
    default:
        break;
    }
}

void preload_background() {
    std::future<QImage>& decoding = background_decoding();
    // While a started decode's result has not been taken, another call returns at once.
    if (decoding.valid())
        return;
    decoding = std::async(std::launch::async, [] { return QImage(background_path); });
    // A program that ends before its window is made (a refused start) would otherwise still be decoding
    // in static destruction, where Qt's image readers are torn down under the decoder: it ends with the
    // application object instead.
    qAddPostRoutine([] {
        std::future<QImage>& running = background_decoding();
        // Runs when the application object ends and blocks until the decode is done.
        if (running.valid())
            running.wait();
    });
}

// The background stretched over the whole window, under every child.
void MainWindow::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Drawn before the base class paints, so the children and styles show over it.
    painter.drawPixmap(rect(), background);
    QMainWindow::paintEvent(event);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // A closeGuard that returns true keeps the window open; without a guard the window closes as
    // usual.
    if (closeGuard && closeGuard()) {
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}

void add_labels(const Settings::Settings* settings, MainWindow* window, bool simulator) {
    // The window is shown first, so each label below needs its own show().
    window->show();
    for (const Settings::LabelData& record : settings->gui.labels) {
        // A record with create unset makes no label, with two exceptions: "8b2" gives the install
        // button its caption, and "sim_mode" makes a label in simulator mode only.
        if (!record.create) {
            if (record.id == QLatin1String("8b2") && window->installButton) {
                window->installCaption = record.text;
                window->installButton->setText(record.text);
                continue;
            }
            if (!(record.id == QLatin1String("sim_mode") && simulator))
                continue;
        }
        // A record with empty text makes no label.
        if (record.text.isEmpty())
            continue;

        // Only "status_noDev" gets a LinkLabel, so that a link in the status line is reached with
        // Tab; it becomes statusLabel for setStatusText.
        auto* label = record.id == QLatin1String("status_noDev") ? new LinkLabel(record.text, window)
                                                                 : new QLabel(record.text, window);
        // Fixed from the settings text, so that values filled in below cannot switch it to rich text.
        label->setTextFormat(Qt::mightBeRichText(record.text) ? Qt::RichText : Qt::PlainText);
        if (record.id == QLatin1String("2")) {
            // Filled with the full product name of the firmware type the settings ask for.
            Device::ProductInfo desired;
            desired.type = settings->desired_FW_type;
            label->setText(Settings::fill_text(record.text, {desired.product_name_full()}));
        }
        if (record.id == QLatin1String("4"))
            label->setText(Settings::fill_text(record.text, {settings->desired_FW_revision}));

        label->setAccessibleName(accessible_text(label->text()));
        if (record.id == QLatin1String("2") || record.id == QLatin1String("3"))
            label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        const bool wide = record.id == QLatin1String("4") || record.id == QLatin1String("4_hdr");
        if (wide)
            label->setAlignment(Qt::AlignRight | Qt::AlignTop);
        if (record.id == QLatin1String("status_noDev"))
            window->statusLabel = label;

        // The font family comes from the record; when a size is given, its pixel size is scaled by
        // pixelScale.
        if (!record.font.isEmpty())
            label->setFont(QFont(record.font));
        if (record.size > 0) {
            QFont font = label->font();
            font.setPixelSize(int(record.size * pixelScale()));
            label->setFont(font);
        }

        const QFontMetrics metrics(label->font());
        int width = metrics.horizontalAdvance(label->text());
        // One line for each line feed, plus one: "a\nb" counts 2.
        const int lines = label->text().count(QLatin1Char('\n')) + 1;
        // A fallback font (Chinese, Japanese) may need taller lines than the label's own.
        const int height = std::max(metrics.height() * lines, label->sizeHint().height());
        if (wide) {
            // Labels "4" and "4_hdr" get a fixed width of 228 design pixels, scaled, and are
            // right-aligned within it.
            width = window_geometry(window->scale).wideLabelWidth;
            qInfo() << "Overriding width to " << width << "for text:" << record.text;
        }
        label->resize(width, height);
        label->setStyleSheet(
            record.white
                ? QStringLiteral(
                      "QLabel { background-color : rgba(0,0,0,0%); color : rgba(175,175,175,100%); }")
                : QStringLiteral("QLabel { background-color : rgba(0,0,0,0%); color : black; }"));
        // A position is applied only when both coordinates are above zero; otherwise the label
        // stays at the window's top-left corner.
        if (record.position.x() > 0 && record.position.y() > 0)
            label->move(qRound(record.position.x() * window->scale),
                        qRound(record.position.y() * window->scale));
        label->show();
    }
}

MainWindow* MainWindow_factory(const Settings::Settings* settings, QWidget* parent, bool simulator) {
    // qFatal ends the program when the settings have no text for "status_noDev".
    if (settings->gui.text(QStringLiteral("status_noDev")).isEmpty())
        qFatal("No message with id '%s' found, aborting", "status_noDev");
    auto* window = new MainWindow(settings, parent);
    // Made before add_labels so that the record "8b2" can give it its caption.
    window->installButton = new InstallButton(window);
    QObject::connect(window->installButton, &QPushButton::clicked, window,
                     &MainWindow::clearVerificationFailed);
    add_labels(settings, window, simulator);
    // Applies the initial mode, disabled, to the button now that it exists.
    window->updateDownloadMode();
    // Made after the labels, so it stacks above them; the second setupGeometry places both it and
    // the button.
    window->progressBar = new ProgressBar(window);
    window->progressBar->setAccessibleDescription(settings->gui.text(QStringLiteral("a11y_progress")));
    window->progressBar->setFormat(QString());
    window->setupGeometry();
    add_report_link(settings, window);
    // The circles come last, so they are stacked above every other child.
    add_circles(scaled_circles(settings->gui.circles, window->scale), window);
    return window;
}

// Its own label, so that a status text of three lines never pushes it out of the window; it wraps
// between its place and the window's right edge.
void add_report_link(const Settings::Settings* settings, MainWindow* window) {
    const Settings::LabelData* record = settings->gui.label(QStringLiteral("status_saveReport"));
    // Unlike in add_labels, a zero coordinate is allowed here; a missing record, empty text or a
    // negative coordinate makes no link.
    if (!record || record->text.isEmpty() || record->position.x() < 0 || record->position.y() < 0)
        return;
    auto* label = new LinkLabel(window);
    label->setTextFormat(Qt::RichText);
    label->setText(record->text);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // With external links off, a click emits linkActivated instead of opening a browser.
    label->setOpenExternalLinks(false);
    label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    label->setStyleSheet(QStringLiteral("QLabel { background-color : rgba(0,0,0,0%); }"));
    label->setAccessibleName(accessible_text(record->text));
    constexpr int design_width = 665;
    constexpr int margin = 8;
    const int x = qRound(record->position.x() * window->scale);
    // The width runs up to 8 design pixels short of the design's right edge. At x 400 and scale
    // 1.5 it is (665 − 400 − 8) × 1.5 = 385.5, rounded to 386, and the height is what word wrap
    // needs at that width.
    const int width = qRound((design_width - record->position.x() - margin) * window->scale);
    label->setGeometry(x, qRound(record->position.y() * window->scale), width, label->heightForWidth(width));
    // The label is made hidden and kept in reportLink, where other code can show it.
    label->hide();
    window->reportLink = label;
}

#include "MainWindow.moc"
