// Brings a lost connection back: after each loss it waits a jittered
// back-off (reconnectDelay) on its own thread and runs one attempt (a walk
// through the broker list), again and again until one succeeds or it is told
// to stop keeping the connection. While connected, the same thread runs the
// connection's own retries (a refused subscription asked for again) at the
// time they ask for (wakeAt).
//
// Threads: its own thread runs the attempts and the retries; every public
// member may be called from any thread, the attempt and the retry included.
// Lock order: reconnect_mutex_ alone; the attempt, the retry and the cancel
// function run without it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

// The wait before reconnection attempt `attempt` (0: the first after a
// connection was lost): a back-off that doubles from 1 s to at most 4 s, of
// which a random part is taken, from half to all of it. `unit` is the random
// draw, from 0 up to 1. The random part spreads the reconnections of many
// gateways that lost the same broker at the same moment; the cap keeps every
// one of them back within about 4 s of the broker's return.
std::chrono::milliseconds reconnectDelay(int attempt, double unit);

class Reconnector {
  public:
    // One connection attempt; true when the broker accepted it.
    using Attempt = std::function<bool()>;
    // A connection lost this soon after it was made counts as thrown off
    // (another client with the same id, a broker refusing what follows the
    // connection); this many in a row are worth a warning.
    static constexpr std::chrono::seconds kShortConnection{10};
    static constexpr int kShortConnectionsToWarn = 3;

    using Time = std::chrono::steady_clock::time_point;
    // Work due at a time; returns when it is due next (none: not until the
    // next wakeAt).
    using Retry = std::function<std::optional<Time>()>;

    Reconnector(Attempt attempt, Retry retry);
    ~Reconnector();
    Reconnector(const Reconnector&) = delete;
    Reconnector& operator=(const Reconnector&) = delete;

    // From now on a lost connection is brought back; a loss reported before
    // this call is taken up now.
    void keepConnected();
    // The connection was ended on purpose (a reload): from now on it is
    // kept, with one attempt at once, then the usual back-off.
    void attemptNow();
    // The connection ended after `lived`. A short-lived one keeps the
    // back-off growing instead of starting it again. Returns the number of
    // short-lived connections in a row when this one reaches the warning
    // count for the first time in the streak, else 0.
    int connectionLost(std::chrono::steady_clock::duration lived);
    // No attempt from now on. An attempt under way is ended by `cancel`
    // (called without the lock) and waited for, so that nothing connects
    // after this returns.
    void stopKeeping(const std::function<void()>& cancel);
    // Whether attempts are still wanted: an attempt asks this while it waits.
    bool keeping() const;
    // The retry is due at `when` (an earlier time already asked for stands).
    void wakeAt(Time when);

  private:
    void loop();

    const Attempt attempt_;
    const Retry retry_;
    std::optional<Time> retry_at_;
    bool keep_ = false;
    bool due_ = false;
    bool at_once_ = false;  // the next attempt without the back-off
    bool running_ = false;
    bool stop_ = false;
    int attempt_index_ = 0;
    int short_in_a_row_ = 0;
    bool short_warned_ = false;
    std::minstd_rand random_;
    mutable std::mutex reconnect_mutex_;  // guards the ten above
    std::condition_variable reconnect_cv_;
    std::thread thread_;
};
