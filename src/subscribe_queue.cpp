#include "subscribe_queue.h"

#include <algorithm>

SubscribeQueue::SubscribeQueue(std::size_t max_packet_bytes, int max_drops)
    : max_packet_bytes_(max_packet_bytes), max_drops_(max_drops) {}

void SubscribeQueue::want(const std::string& filter, int qos, Time now) {
    Filter& f = filters_[filter];
    f.qos = qos;
    // Asked for again (a device binding again): a fresh start.
    f.drops = 0;
    f.refusals = 0;
    f.retry_at.reset();
    const auto& sent = in_flight_.filters;
    // Asked for anew while its packet awaits the answer (another QoS, or a
    // bind whose retained request the broker is to replay): it goes again.
    if (open_ && std::find(sent.begin(), sent.end(), filter) != sent.end()) f.again = true;
    if (open_) enqueue(filter, f, now);
}

void SubscribeQueue::unwant(const std::string& filter) {
    filters_.erase(filter);
    queue_.erase(std::remove(queue_.begin(), queue_.end(), filter), queue_.end());
}

void SubscribeQueue::enqueue(const std::string& name, Filter& filter, Time now) {
    if (filter.queued || (filter.retry_at && *filter.retry_at > now)) return;
    filter.retry_at.reset();
    filter.queued = true;
    queue_.push_back(name);
}

SubscribeQueue::Renewal SubscribeQueue::sessionOpened(Time now) {
    Renewal renewal;
    open_ = true;
    queue_.clear();
    in_flight_ = Packet{};
    for (auto& [name, filter] : filters_) {
        filter.queued = false;
        // A refusal of the last session is asked about again at once.
        if (filter.refusals > 0) filter.retry_at.reset();
        if (filter.drops >= max_drops_ && !filter.granted && own_.count(name) == 0) {
            filter.drops = 0;
            filter.refusals = 0;
            filter.retry_at = now + kGiveUpPause;
            renewal.given_up.push_back(name);
        }
        enqueue(name, filter, now);
    }
    return renewal;
}

void SubscribeQueue::sessionEnded(bool blame, Time now) {
    open_ = false;
    if (blame && in_flight_.seq == 0) {
        for (auto& entry : filters_) entry.second.drops = 0;
    }
    const bool recent = now - in_flight_sent_ < kBlameWindow;
    for (const auto& name : in_flight_.filters) {
        const auto it = filters_.find(name);
        if (it == filters_.end() || !blame || !recent) continue;
        ++it->second.drops;
        it->second.alone = true;
    }
    for (auto& entry : filters_) entry.second.queued = entry.second.again = false;
    queue_.clear();
    in_flight_ = Packet{};
}

std::optional<SubscribeQueue::Packet> SubscribeQueue::take(Time now) {
    if (!open_ || in_flight_.seq != 0) return std::nullopt;
    Packet packet;
    std::size_t bytes = 0;
    while (!queue_.empty()) {
        const auto it = filters_.find(queue_.front());
        if (it == filters_.end() || (it->second.retry_at && *it->second.retry_at > now)) {
            if (it != filters_.end()) it->second.queued = false;
            queue_.pop_front();
            continue;
        }
        const Filter& filter = it->second;
        // A length field of two bytes and a QoS byte beside each filter.
        const std::size_t filter_bytes = it->first.size() + 3;
        // Suspects go alone, and so does a QoS the library refuses.
        const bool alone = filter.alone || filter.qos < 0 || filter.qos > 2;
        if (!packet.filters.empty() && (alone || bytes + filter_bytes > max_packet_bytes_)) break;
        packet.filters.push_back(it->first);
        packet.qos.push_back(filter.qos);
        bytes += filter_bytes;
        queue_.pop_front();
        if (alone) break;
    }
    if (packet.filters.empty()) return std::nullopt;
    packet.seq = ++last_seq_;
    in_flight_ = packet;
    in_flight_sent_ = now;
    return packet;
}

std::vector<std::string> SubscribeQueue::notSent(std::uint64_t seq, bool refused) {
    std::vector<std::string> removed;
    if (seq != in_flight_.seq) return removed;
    const Packet packet = std::move(in_flight_);
    in_flight_ = Packet{};
    for (const auto& name : packet.filters) {
        const auto it = filters_.find(name);
        if (it != filters_.end()) it->second.queued = false;
    }
    if (!refused) return removed;
    if (packet.filters.size() > 1) {
        for (auto name = packet.filters.rbegin(); name != packet.filters.rend(); ++name) {
            const auto it = filters_.find(*name);
            if (it == filters_.end()) continue;
            it->second.alone = true;
            it->second.queued = true;
            queue_.push_front(*name);
        }
        return removed;
    }
    // Refused alone, it would be refused at every connection.
    filters_.erase(packet.filters.front());
    removed.push_back(packet.filters.front());
    return removed;
}

void SubscribeQueue::retryLater(Filter& filter, Time now) {
    auto wait = std::chrono::duration_cast<std::chrono::seconds>(kFirstRetry);
    for (int i = 0; i < filter.refusals && wait < kLastRetry; ++i) wait *= 2;
    filter.retry_at = now + std::min(wait, std::chrono::seconds(kLastRetry));
    ++filter.refusals;
}

bool SubscribeQueue::answered(std::uint64_t seq, const std::vector<bool>& granted, Time now) {
    if (seq == 0 || seq != in_flight_.seq) return false;
    const Packet packet = std::move(in_flight_);
    in_flight_ = Packet{};
    for (std::size_t i = 0; i < packet.filters.size(); ++i) {
        const auto it = filters_.find(packet.filters[i]);
        if (it == filters_.end()) continue;
        Filter& filter = it->second;
        // An answer clears the filter of earlier drops.
        filter.queued = false;
        filter.drops = 0;
        filter.alone = false;
        if (i < granted.size() && granted[i]) {
            filter.granted = true;
            filter.refusals = 0;
        } else {
            retryLater(filter, now);
        }
        if (filter.again) {
            filter.again = false;
            filter.retry_at.reset();
            enqueue(packet.filters[i], filter, now);
        }
    }
    return true;
}

bool SubscribeQueue::failed(std::uint64_t seq, bool connection_ended, Time now) {
    if (seq == 0 || seq != in_flight_.seq) return false;
    if (connection_ended) return true;
    return answered(seq, {}, now);
}

std::optional<SubscribeQueue::Time> SubscribeQueue::due(Time now) {
    std::optional<Time> next;
    for (auto& [name, filter] : filters_) {
        if (!filter.retry_at || filter.queued) continue;
        if (*filter.retry_at <= now) {
            if (open_) enqueue(name, filter, now);
        } else if (!next || *filter.retry_at < *next) {
            next = filter.retry_at;
        }
    }
    return next;
}
