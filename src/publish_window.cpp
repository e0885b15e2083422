/*
 * Limits how many messages with QoS above 0 are unacknowledged at once; QoS 0 messages take no
 * slot. The first ready_ entries of queue_ are released for takeNext(); the rest wait, with one
 * entry each in waiting_keys_, in the same order. offer(), acknowledged() and newSession() return
 * whether a message became ready, which tells the caller to drain takeNext().
 */
#include "publish_window.h"

#include <utility>

PublishWindow::PublishWindow(int max_in_flight, std::size_t max_waiting)
    : max_in_flight_(max_in_flight), max_waiting_(max_waiting) {}

PublishWindow::Offer PublishWindow::offer(mqtt::message_ptr msg, const std::string& key) {
    if (!key.empty()) {
        const auto waiting = waiting_by_key_.find(key);
        if (waiting != waiting_by_key_.end()) {
            *waiting->second = std::move(msg);
            return Offer::kWait;
        }
    }
    // Replacing a waiting message adds no entry, so a full queue refuses new keys yet still takes
    // a newer message for a key that waits.
    if (waiting() >= max_waiting_) return Offer::kRefuse;
    queue_.push_back(std::move(msg));
    waiting_keys_.push_back(key);
    if (!key.empty()) waiting_by_key_[key] = &queue_.back();
    return release() ? Offer::kSendNow : Offer::kWait;
}

mqtt::message_ptr PublishWindow::takeNext() {
    if (ready_ == 0) return nullptr;
    mqtt::message_ptr next = std::move(queue_.front());
    queue_.pop_front();
    --ready_;
    return next;
}

bool PublishWindow::acknowledged() {
    if (in_flight_ > 0) --in_flight_;
    return release();
}

// in_flight_ keeps its count here; newSession() is what zeroes it.
std::size_t PublishWindow::connectionLost() {
    const std::size_t dropped = queue_.size();
    queue_.clear();
    waiting_keys_.clear();
    waiting_by_key_.clear();
    ready_ = 0;
    return dropped;
}

bool PublishWindow::newSession() {
    in_flight_ = 0;
    return release();
}

bool PublishWindow::release() {
    bool released = false;
    while (ready_ < queue_.size()) {
        const bool needs_ack = queue_[ready_]->get_qos() > 0;
        if (needs_ack && in_flight_ >= max_in_flight_) break;
        if (needs_ack) ++in_flight_;
        ++ready_;
        // Ready now: no longer replaced by a newer one.
        if (!waiting_keys_.front().empty()) waiting_by_key_.erase(waiting_keys_.front());
        waiting_keys_.pop_front();
        released = true;
    }
    return released;
}
