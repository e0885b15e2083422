// Runs the work of a signal on a normal thread instead of inside the signal
// handler, where writing streams, joining threads and calling the MQTT
// library are unsafe.
//
// The installed handler calls notifyFromHandler(), which only records the
// signal number and writes one byte to a pipe (both async-signal-safe). The
// watcher thread blocks on that pipe, so it costs no wake-ups while nothing
// happens, and runs the callback with the signal number.
//
// Threads: construct and destroy on the main thread; notifyFromHandler() from
// a signal handler on any thread; the callback runs on the watcher thread.
// One watcher per process.
#pragma once

#include <functional>
#include <thread>

class SignalWatcher {
  public:
    using Callback = std::function<void(int signum)>;

    explicit SignalWatcher(Callback on_signal);
    // Wakes and joins the watcher thread. When the callback itself ends the
    // process (exit on the watcher thread), the thread is detached instead of
    // joining itself.
    ~SignalWatcher();

    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

    // Async-signal-safe: records signum and wakes the watcher thread.
    static void notifyFromHandler(int signum) noexcept;

  private:
    void run();

    Callback on_signal_;
    std::thread thread_;
};
