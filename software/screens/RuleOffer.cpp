/*
 * Tracks the rule offer's state. install() hands the installer a callback that records the outcome
 * and its words, and status() turns the state into a window text id with its values.
 */
#include "screens/RuleOffer.h"

RuleOffer::RuleOffer(RuleInstaller installer, QObject* parent)
    : QObject(parent), installer_(std::move(installer)) {}

void RuleOffer::reset() {
    // A running installation keeps its state; its callback ends it.
    if (state_ != State::installing)
        state_ = State::offered;
}

bool RuleOffer::install() {
    // Without a start function nothing can begin, so false.
    if (state_ == State::installing || !installer_.start)
        return false;
    // Any outcome other than installed or dismissed counts as failed; the words feed the failed
    // status line.
    const bool started = installer_.start(this, [this](RuleInstaller::Outcome outcome, const QString& words) {
        state_ = outcome == RuleInstaller::Outcome::installed   ? State::installed
                 : outcome == RuleInstaller::Outcome::dismissed ? State::dismissed
                                                                : State::failed;
        words_ = words;
        emit ended();
    });
    // Set only on a real start: otherwise done never comes and installing would block every later
    // install.
    if (started)
        state_ = State::installing;
    return started;
}

// Installed, the unit is triggered again and read within a poll; the text says what to do if it is not.
RuleOffer::Status RuleOffer::status() const {
    const QString command = installer_.command ? installer_.command() : QString();
    switch (state_) {
    case State::installing:
        return {"status_ruleInstalling", {}};
    case State::installed:
        return {"status_ruleInstalled", {}};
    case State::dismissed:
        return {"status_ruleDismissed", {command}};
    case State::failed:
        return {"status_ruleFailed", {words_, command}};
    case State::offered:
        break;
    }
    // A missing available function counts as unavailable, giving the text without the install
    // link.
    const bool available = installer_.available && installer_.available();
    return {available ? "status_accessDeniedInstall" : "status_accessDenied", {command}};
}
