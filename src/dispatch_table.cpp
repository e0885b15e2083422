/*
 * Maps topic filters to subscribers and remembers, per topic, the last retained payload that found
 * a subscriber, so that the same payload replayed by the broker is not handled twice. match hands
 * out shared pointers, so a caller can use a subscriber after the lock is released, even if remove
 * drops its entry meanwhile. Both add and remove forget payloads, which lets a later replay
 * through again.
 */
#include "dispatch_table.h"

#include "topic_filter.h"

void DispatchTable::add(const std::vector<std::string>& filters,
                        std::shared_ptr<const Subscriber> subscriber) {
    std::lock_guard<std::mutex> lock(table_mutex_);
    for (const auto& filter : filters) {
        subscribers_[filter] = subscriber;
        // A new subscription: what the broker replays for it is news.
        for (auto it = retained_handled_.begin(); it != retained_handled_.end();)
            it =
                topicMatchesFilter(filter, it->first) ? retained_handled_.erase(it) : std::next(it);
    }
}

void DispatchTable::remove(const std::string& filter) {
    std::lock_guard<std::mutex> lock(table_mutex_);
    subscribers_.erase(filter);
    // What was handled on the topics of this filter goes with it, unless
    // another filter still takes those topics.
    for (auto it = retained_handled_.begin(); it != retained_handled_.end();) {
        // With a/# and a/b subscribed, removing a/# keeps the payload remembered for a/b and
        // forgets the one for a/c.
        bool still_wanted = false;
        for (const auto& entry : subscribers_)
            still_wanted = still_wanted || topicMatchesFilter(entry.first, it->first);
        it = still_wanted ? std::next(it) : retained_handled_.erase(it);
    }
}

std::vector<std::shared_ptr<const DispatchTable::Subscriber>> DispatchTable::match(
    const std::string& topic, const std::string& payload, bool retained, bool& handled_before) {
    std::vector<std::shared_ptr<const Subscriber>> matching;
    std::lock_guard<std::mutex> lock(table_mutex_);
    handled_before = false;
    if (retained) {
        const auto handled = retained_handled_.find(topic);
        if (handled != retained_handled_.end() && handled->second == payload) {
            handled_before = true;
            return matching;
        }
    }
    for (const auto& entry : subscribers_)
        if ((entry.second->plain || entry.second->addressed) &&
            topicMatchesFilter(entry.first, topic))
            matching.push_back(entry.second);
    // Not remembered without a match, so the message is still new to a later subscriber.
    if (!matching.empty() && retained) retained_handled_[topic] = payload;
    return matching;
}
