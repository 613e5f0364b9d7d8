#pragma once

// What the user sees of the program-wide main window, for the whole-program tests.

#include "app/Program.h"
#include "app/startup.h"
#include "ui/MainWindow.h"
#include "ui/Settings.h"

#include <QLabel>

namespace window_state {

inline QString status() {
    return program.mainWindow && program.mainWindow->statusLabel ? program.mainWindow->statusLabel->text()
                                                                 : QString();
}
inline bool buttonEnabled() {
    return program.mainWindow->installButton->isEnabled();
}
inline bool barVisible() {
    return program.mainWindow->progressBar->isVisible();
}
inline QString barText() {
    return program.mainWindow->progressBar->format();
}
inline int barValue() {
    return program.mainWindow->progressBar->value();
}
inline QString buttonText() {
    return program.mainWindow->installButton->text();
}
// A window text of the loaded settings, by its record id.
inline QString caption(const char* id) {
    return program.settings.gui.text(QString::fromLatin1(id));
}

} // namespace window_state
