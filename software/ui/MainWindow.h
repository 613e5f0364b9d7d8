#pragma once

#include "ui/Circle.h"
#include "ui/ProgressBar.h"
#include "ui/Settings.h"

#include <QLabel>
#include <QMainWindow>
#include <QPixmap>
#include <QPushButton>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

class QCloseEvent;
class QKeyEvent;

// A window text as a screen reader should say it: plain text of rich text, on one line.
QString accessible_text(const QString& text);

class InstallButton : public QPushButton {
    Q_OBJECT
public:
    explicit InstallButton(QWidget* parent = nullptr);
};

// The window's geometry in screen pixels for one design-to-screen factor.
struct WindowGeometry {
    QSize fixedSize;        // 665 x 517 scaled, truncated
    QSize centredSize;      // 665 x 517 scaled, rounded: the rectangle centred on the screen
    int drop = 0;           // how far the window then moves down
    QRect button;           // install button and progress bar, in window coordinates
    int wideLabelWidth = 0; // fixed width of the right-aligned labels "4" and "4_hdr"
};
WindowGeometry window_geometry(double scale);
// The circle records converted to screen pixels: centre rounded, radius and stroke truncated.
std::vector<Circle::Data> scaled_circles(const std::vector<Settings::CircleData>& circles, double scale);

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    MainWindow(const Settings::Settings* settings, QWidget* parent = nullptr);

    void setupGeometry();

    const Settings::Settings* settings;
    QLabel* statusLabel = nullptr; // null when the settings make no status label
    bool downloadMode = false;
    double scale = 1.0;
    InstallButton* installButton = nullptr;
    ProgressBar* progressBar = nullptr;
    // "Save a report for support…" beside the install button, shown while a failure is; null when the
    // settings place no such link.
    QLabel* reportLink = nullptr;

    // Says what it is given to a screen reader, whatever has the focus: an invisible object in the role of
    // a notification that is shown anew with each text (Qt 5 has no announcement of its own).
    QWidget* announcer = nullptr;

    // Asked before the window closes; true keeps it open (its owner then says why and closes it later).
    std::function<bool()> closeGuard;

    // The install button's caption from the settings, restored after a failure was shown on it.
    QString installCaption;
    bool verificationFailedShown = false;

signals:
    void finished();
    void downloadModeChanged();
    void announced(const QString& text);

public slots:
    void enableDownload();
    void disableDownload();
    void toggleDownload();
    void updateDownloadMode();

    // Writes a status template filled with values (escaped when the template is rich text) into the
    // status line; does nothing when there is no status line.
    void setStatusText(const QString& text_template, const QStringList& values = QStringList());

    // A failed verification: stops and hides the progress bar, so the install button in the same place
    // is seen again, enabled, with the failure as its caption in the failure style. An empty caption is
    // the text "button_verificationFailed". Clicking the button or disabling downloads restores the
    // normal caption.
    void showVerificationFailed(const QString& caption = QString());
    void clearVerificationFailed();

    // Has a screen reader say the text now.
    void announce(const QString& text);

    // The progress bar, shown and hidden through the window: at `value` (0 to 100) under its caption, full
    // or empty; filling by the clock over `seconds` until the work reports how far it is; hidden, where
    // a running fill stops and the caption of a phase that is over goes. Nothing without a bar.
    void showProgress(const QString& caption, int value);
    void showProgressFull(const QString& caption);
    void showProgressEmpty(const QString& caption);
    void startProgressFill(const QString& caption, double seconds);
    void hideProgress();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap background;
};

// Decodes the window's background image on a thread of its own while start-up goes on (a fifth of the
// window's making otherwise); the first window takes it from there. Call it once the QApplication exists.
void preload_background();

// Builds the whole window; stops the program when the settings have no "status_noDev" text.
MainWindow* MainWindow_factory(const Settings::Settings* settings, QWidget* parent, bool simulator);
void add_labels(const Settings::Settings* settings, MainWindow* window, bool simulator);
void add_report_link(const Settings::Settings* settings, MainWindow* window);
