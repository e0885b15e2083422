// Records the stop signals (SIGINT, SIGTERM) for the main thread, which runs
// the whole shutdown itself: the handler does nothing but record.
//
// The installed handler keeps the first signal's number in an atomic and
// writes one byte to a pipe (both async-signal-safe). The main thread sleeps
// in wait(), a poll on that pipe, so a signal wakes it at once while an idle
// gateway costs no extra wake-ups; code that blocks elsewhere (the broker
// connection at startup) checks received() between its own short waits.
//
// Threads: construct and destroy on the main thread; wait() on the main
// thread; received() from any thread; notifyFromHandler() from a signal
// handler on any thread. One watcher per process; owns the pipe.
#pragma once

#include <chrono>
#include <optional>

class SignalWatcher {
  public:
    // Creates the pipe; installing the handlers is the caller's (it names
    // its own handler, which calls notifyFromHandler).
    SignalWatcher();
    ~SignalWatcher();

    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

    // The first stop signal received, if any. Never blocks.
    static std::optional<int> received();
    // Waits up to `timeout` for a signal; the first one received, if any.
    std::optional<int> wait(std::chrono::milliseconds timeout);

    // Async-signal-safe: records signum (the first one wins) and wakes wait().
    static void notifyFromHandler(int signum) noexcept;

  private:
    int read_fd_ = -1;
};
