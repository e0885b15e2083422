/*
 * Keeps the server name and the connected flag under one mutex, so that waitConnected can sleep
 * until another thread calls connected or the timeout passes.
 */
#include "connection_state.h"

void ConnectionState::connected(const std::string& server) {
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        server_ = server;
        connected_ = true;
    }
    state_cv_.notify_all();
}

// Notifies nobody, because waiters wait only for the flag to become true.
void ConnectionState::lost() {
    std::lock_guard<std::mutex> lock(state_mutex_);
    server_.clear();
    connected_ = false;
}

std::string ConnectionState::server() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return server_;
}

bool ConnectionState::waitConnected(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(state_mutex_);
    return state_cv_.wait_for(lock, timeout, [this] { return connected_.load(); });
}
