// While a command owns the terminal, Ctrl-C and Ctrl-\ reach the whole
// foreground process group: the command, and the tool waiting for it. The
// tool must outlive them to restore its standard error and record the
// session, so it catches both signals for the length of the session.
#pragma once

#include <signal.h>

namespace tarn::exec {

class SessionSignals {
public:
    // A handler that does nothing, rather than ignoring: an ignored signal
    // would stay ignored in every program the session starts, a caught one
    // is reset to its default there.
    SessionSignals();
    SessionSignals(const SessionSignals&) = delete;
    SessionSignals& operator=(const SessionSignals&) = delete;
    // Puts the previous handling back.
    ~SessionSignals();

private:
    struct sigaction saved_int_ {};
    struct sigaction saved_quit_ {};
};

}  // namespace tarn::exec
