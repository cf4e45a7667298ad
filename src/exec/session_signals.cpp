#include "exec/session_signals.h"

namespace tarn::exec {

namespace {

extern "C" void let_the_session_answer(int) {}

}  // namespace

SessionSignals::SessionSignals() {
    struct sigaction caught {};
    caught.sa_handler = let_the_session_answer;
    sigemptyset(&caught.sa_mask);
    // Waiting for the session resumes instead of failing with EINTR.
    caught.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &caught, &saved_int_);
    ::sigaction(SIGQUIT, &caught, &saved_quit_);
}

SessionSignals::~SessionSignals() {
    ::sigaction(SIGINT, &saved_int_, nullptr);
    ::sigaction(SIGQUIT, &saved_quit_, nullptr);
}

}  // namespace tarn::exec
