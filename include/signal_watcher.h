// Records the stop signals (SIGINT, SIGTERM) and the reload signal (SIGHUP)
// for the main thread, which runs the whole shutdown and every reload itself:
// the handler does nothing but record.
//
// The installed handler keeps the first stop signal's number in an atomic,
// or raises the pending-reload flag for SIGHUP (any number of SIGHUPs before
// the main thread looks are one request), and writes one byte to a pipe (all
// async-signal-safe). A SIGHUP never counts as a stop: one that comes during
// the stop only raises the flag, which nobody reads any more. The main thread sleeps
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
    // Whether a SIGHUP came since the last call; lowers the flag. Never blocks.
    static bool takeReload();
    // Waits up to `timeout` for a signal; the first stop signal received, if
    // any (a SIGHUP ends the wait early: see takeReload).
    std::optional<int> wait(std::chrono::milliseconds timeout);

    // Async-signal-safe: records signum (SIGHUP: the reload flag; else the
    // first stop signal wins) and wakes wait().
    static void notifyFromHandler(int signum) noexcept;

  private:
    int read_fd_ = -1;
};
