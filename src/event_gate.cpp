/*
 * Counts the events being handled, so that close can refuse new ones and wait for the rest; each
 * enter that returned true needs exactly one leave.
 */
#include "event_gate.h"

bool EventGate::enter() {
    std::lock_guard<std::mutex> lock(gate_mutex_);
    if (closed_) return false;
    ++in_flight_;
    return true;
}

void EventGate::leave() {
    {
        std::lock_guard<std::mutex> lock(gate_mutex_);
        --in_flight_;
    }
    gate_cv_.notify_all();
}

void EventGate::close() {
    std::unique_lock<std::mutex> lock(gate_mutex_);
    closed_ = true;
    gate_cv_.wait(lock, [this] { return in_flight_ == 0; });
}

bool EventGate::closed() const {
    std::lock_guard<std::mutex> lock(gate_mutex_);
    return closed_;
}
