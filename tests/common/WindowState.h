#pragma once

// What the user sees of the program-wide main window, for the whole-program tests.

#include "app/startup.h"
#include "ui/MainWindow.h"
#include "ui/Settings.h"

#include <QLabel>

namespace window_state {

inline QString status() {
    return mainWindow && mainWindow->statusLabel ? mainWindow->statusLabel->text() : QString();
}
inline bool buttonEnabled() {
    return mainWindow->installButton->isEnabled();
}
inline bool barVisible() {
    return mainWindow->progressBar->isVisible();
}
inline QString barText() {
    return mainWindow->progressBar->format();
}
inline int barValue() {
    return mainWindow->progressBar->value();
}
inline QString buttonText() {
    return mainWindow->installButton->text();
}
// A window text of the loaded settings, by its record id.
inline QString caption(const char* id) {
    return settings.gui.text(QString::fromLatin1(id));
}

} // namespace window_state
