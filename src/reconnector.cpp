/*
 * Runs connection attempts on a thread of its own, and a retry callback at requested times.
 * keepConnected(), attemptNow(), connectionLost() and wakeAt() change state under reconnect_mutex_
 * and notify; loop() acts on it. An attempt needs both keep_ (a connection is wanted) and due_
 * (there is none), so a loss reported while keep_ is off starts nothing. Both callbacks run with
 * the mutex released, so they may call those four methods.
 */
#include "reconnector.h"

#include <algorithm>

namespace {

constexpr auto kMinRetryInterval = std::chrono::milliseconds(1000);
// A longer cap would leave the gateway away long after the broker is back.
constexpr auto kMaxRetryInterval = std::chrono::milliseconds(4000);

}  // namespace

// The cap doubles with each attempt, from 1000 ms up to 4000 ms, and unit picks a point in its
// upper half: attempt 1 with unit 0.5 gives 2000 * 0.75 = 1500 ms.
std::chrono::milliseconds reconnectDelay(int attempt, double unit) {
    auto cap = kMinRetryInterval;
    for (int i = 0; i < attempt && cap < kMaxRetryInterval; ++i) cap *= 2;
    cap = std::min(cap, kMaxRetryInterval);
    const double share = 0.5 + 0.5 * std::clamp(unit, 0.0, 1.0);
    return std::chrono::milliseconds(
        static_cast<long long>(static_cast<double>(cap.count()) * share));
}

Reconnector::Reconnector(Attempt attempt, Retry retry)
    : attempt_(std::move(attempt)), retry_(std::move(retry)), random_(std::random_device{}()) {
    // Started in the body, when the other members are built, because loop() uses them at once.
    thread_ = std::thread(&Reconnector::loop, this);
}

Reconnector::~Reconnector() {
    {
        std::lock_guard<std::mutex> lock(reconnect_mutex_);
        stop_ = true;
    }
    reconnect_cv_.notify_all();
    thread_.join();
}

void Reconnector::keepConnected() {
    {
        std::lock_guard<std::mutex> lock(reconnect_mutex_);
        keep_ = true;
    }
    reconnect_cv_.notify_all();
}

void Reconnector::attemptNow() {
    {
        std::lock_guard<std::mutex> lock(reconnect_mutex_);
        keep_ = true;
        due_ = true;
        at_once_ = true;
        attempt_index_ = 0;
    }
    reconnect_cv_.notify_all();
}

// Returns the length of the run of short connections once, when it reaches
// kShortConnectionsToWarn, and 0 otherwise. A longer connection ends the run and arms the warning
// again. Short ones raise attempt_index_, so a broker that accepts and then drops is not retried
// at the shortest delay forever.
int Reconnector::connectionLost(std::chrono::steady_clock::duration lived) {
    int warn = 0;
    {
        std::lock_guard<std::mutex> lock(reconnect_mutex_);
        if (lived < kShortConnection) {
            ++short_in_a_row_;
            ++attempt_index_;
        } else {
            short_in_a_row_ = 0;
            short_warned_ = false;
            attempt_index_ = 0;
        }
        if (short_in_a_row_ >= kShortConnectionsToWarn && !short_warned_) {
            short_warned_ = true;
            warn = short_in_a_row_;
        }
        due_ = true;
    }
    reconnect_cv_.notify_all();
    return warn;
}

// Returns when no attempt is running. cancel() is called unlocked because loop() needs the mutex
// to clear running_. Calling this from inside the attempt would wait for itself.
void Reconnector::stopKeeping(const std::function<void()>& cancel) {
    std::unique_lock<std::mutex> lock(reconnect_mutex_);
    keep_ = false;
    due_ = false;
    at_once_ = false;
    attempt_index_ = 0;
    if (running_) {
        lock.unlock();
        reconnect_cv_.notify_all();
        cancel();
        lock.lock();
        reconnect_cv_.wait(lock, [this] { return !running_; });
    }
    lock.unlock();
    reconnect_cv_.notify_all();
}

bool Reconnector::keeping() const {
    std::lock_guard<std::mutex> lock(reconnect_mutex_);
    return keep_ && !stop_;
}

void Reconnector::wakeAt(Time when) {
    {
        std::lock_guard<std::mutex> lock(reconnect_mutex_);
        // Keeps the earlier time; a later request is covered by the callback's own answer.
        if (retry_at_ && *retry_at_ <= when) return;
        retry_at_ = when;
    }
    reconnect_cv_.notify_all();
}

void Reconnector::loop() {
    std::unique_lock<std::mutex> lock(reconnect_mutex_);
    for (;;) {
        const auto woken = [this] { return stop_ || (keep_ && due_); };
        if (retry_at_) {
            const Time when = *retry_at_;
            // Woken early by an earlier retry time, or for an attempt.
            reconnect_cv_.wait_until(lock, when,
                                     [&] { return woken() || !retry_at_ || *retry_at_ != when; });
            if (!woken() && retry_at_ && *retry_at_ <= std::chrono::steady_clock::now()) {
                // Cleared before the callback, so that a wakeAt() made while it runs is kept; the
                // earlier of that time and the returned one then wins.
                retry_at_.reset();
                lock.unlock();
                const std::optional<Time> next = retry_ ? retry_() : std::nullopt;
                lock.lock();
                if (next && (!retry_at_ || *next < *retry_at_)) retry_at_ = next;
            }
            if (!woken()) continue;
        } else {
            reconnect_cv_.wait(lock, [&] { return woken() || retry_at_.has_value(); });
            if (!woken()) continue;
        }
        if (stop_) return;
        const auto delay =
            at_once_ ? std::chrono::milliseconds(0)
                     : reconnectDelay(attempt_index_,
                                      std::uniform_real_distribution<double>(0.0, 1.0)(random_));
        at_once_ = false;
        // Woken early only to stop, or because the wish to be connected ended.
        if (reconnect_cv_.wait_for(lock, delay, [this] { return stop_ || !keep_; })) continue;
        // Taken before the attempt: a connection lost right after it
        // succeeded sets it again.
        due_ = false;
        running_ = true;
        lock.unlock();
        const bool connected = attempt_();
        lock.lock();
        running_ = false;
        reconnect_cv_.notify_all();
        if (!connected) {
            // The next round waits by the raised index; a success leaves the index as it is, and
            // connectionLost() settles it.
            ++attempt_index_;
            due_ = true;
        }
    }
}
