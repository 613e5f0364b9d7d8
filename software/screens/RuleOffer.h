#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

// The USB rule's installation as the window offers it while access is denied. The desktop system's
// room does the work; start-up hands it in.
struct RuleInstaller {
    enum class Outcome { installed, dismissed, failed };
    // What a user runs as root to install the rule.
    std::function<QString()> command;
    // Whether the window can install it (an authentication agent's program is there).
    std::function<bool()> available;
    // Starts the installation as a child of `owner`; `done` is called once, on `owner`'s thread, with how
    // it ended and, when it failed, the words that say why. False when it could not start (then `done` is
    // never called).
    std::function<bool(QObject* owner, std::function<void(Outcome, const QString& words)> done)> start;
};

// Where the offer of the rule stands: offered, installing, installed, dismissed or failed, and the
// status line that says so. Main thread only.
class RuleOffer : public QObject {
    Q_OBJECT

public:
    RuleOffer(RuleInstaller installer, QObject* parent = nullptr);

    // Something else than access stands in the way: the rule is offered again, unless it is installing.
    void reset();
    // Starts the installation, unless one runs; true when it started.
    bool install();

    // The status line for access denied: a window text's id and its values.
    struct Status {
        const char* id;
        QStringList values;
    };
    Status status() const;

signals:
    // An installation ended; status() says how.
    void ended();

private:
    enum class State { offered, installing, installed, dismissed, failed };

    RuleInstaller installer_;
    State state_ = State::offered;
    QString words_;
};
