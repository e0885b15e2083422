// Whether the client is connected, and to which broker entry: the one owner
// of that fact. The connected event sets it, the connection-lost event and
// disconnect clear it.
//
// Threads: any thread; the library's callback thread writes it. Lock order:
// state_mutex_ alone (never held across a call out).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

class ConnectionState {
  public:
    void connected(const std::string& server);
    void lost();
    bool isConnected() const { return connected_.load(); }
    // The entry of the current connection; empty while not connected.
    std::string server() const;
    // Waits until connected or the timeout passes; returns whether connected.
    bool waitConnected(std::chrono::milliseconds timeout);

  private:
    // Read without the lock on every publish; written under it, so that
    // waitConnected cannot miss the change.
    std::atomic<bool> connected_{false};
    std::string server_;
    mutable std::mutex state_mutex_;  // guards server_ and the writes of connected_
    std::condition_variable state_cv_;
};
