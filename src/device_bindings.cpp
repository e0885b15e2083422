/*
 * Guards the table of tags and request topics, the limiter of each topic and the save schedule
 * with one mutex, so that binds, requests and saves see them in step. A bind changes the table and
 * marks the schedule; saveIfDue later copies the table under the lock and writes the copy after
 * releasing it. Until restoreFrom has installed the store, saveIfDue does nothing.
 */
#include "device_bindings.h"

#include "command_checks.h"

namespace {

const char* const kRequestPrefix = "app2dev/";

}  // namespace

DeviceBindings::DeviceBindings(deviceTable& table, std::uint32_t request_rate)
    : table_(table), request_rate_(request_rate) {}

DeviceBindings::Bound DeviceBindings::bind(const std::string& tag_text,
                                           const std::string& request_topic) {
    std::lock_guard<std::mutex> lock(bindings_mutex_);
    Bound b;
    // Read before set, which overwrites the tag's old topic.
    b.previous_topic = table_.deviceOf(tag_text);
    b.bound = table_.set(tag_text, request_topic);
    // Several tags can share a topic: moving one tag from A to B unbinds A only if no other tag
    // still has A. Binding the same topic again unbinds nothing.
    b.previous_unbound = !b.previous_topic.empty() && b.previous_topic != request_topic &&
                         !table_.isBound(b.previous_topic);
    // The request limit lives and dies with the binding.
    if (b.previous_unbound) limiters_.erase(b.previous_topic);
    b.size = table_.table.size();
    if (b.bound) schedule_.changed();
    return b;
}

std::string DeviceBindings::tagOfRequest(const std::string& request_topic) const {
    std::lock_guard<std::mutex> lock(bindings_mutex_);
    return table_.find(request_topic);
}

bool DeviceBindings::admit(const std::string& request_topic, Time now, std::uint64_t& report) {
    report = 0;
    if (request_rate_ == 0) return true;
    std::lock_guard<std::mutex> lock(bindings_mutex_);
    // An unbound topic passes without a limiter, so unknown topics cannot grow the map.
    if (!table_.isBound(request_topic)) return true;
    RequestLimiter& limiter = limiters_.try_emplace(request_topic, request_rate_).first->second;
    const bool answered = limiter.take(now);
    report = limiter.refusedToReport(now);
    return answered;
}

std::vector<long> DeviceBindings::boundSlots() const {
    std::vector<long> slots;
    std::lock_guard<std::mutex> lock(bindings_mutex_);
    for (const auto& entry : table_.table) {
        const auto slot = gateway::tagSlotFromText(entry.tag_id);
        if (slot && std::find(slots.begin(), slots.end(), *slot) == slots.end())
            slots.push_back(*slot);
    }
    return slots;
}

std::vector<gateway::StoredBinding> DeviceBindings::restoreFrom(const std::string& directory) {
    auto store = std::make_unique<gateway::BindingStore>(directory);
    const gateway::BindingStore::Loaded loaded = store->load();
    std::lock_guard<std::mutex> lock(bindings_mutex_);
    for (const auto& b : loaded.bindings) table_.set(b.tag_id, kRequestPrefix + b.dev_id);
    store_ = std::move(store);
    return loaded.bindings;
}

void DeviceBindings::saveIfDue(Time now, bool force) {
    std::vector<gateway::StoredBinding> copy;
    const gateway::BindingStore* store = nullptr;
    {
        std::lock_guard<std::mutex> lock(bindings_mutex_);
        // force skips the wait until a save is due, but still writes nothing when no change is
        // pending.
        if (!store_ || !(force ? schedule_.pending() : schedule_.due(now))) return;
        copy = gateway::bindingsOf(table_, kRequestPrefix);
        // Marked in the same locked section as the copy, so that a bind made during the write
        // reaches the schedule afterwards, as a new change.
        schedule_.started(now);
        store = store_.get();
    }
    // Two fsyncs: outside the lock, so that requests are not held up.
    if (store->save(copy)) return;
    std::lock_guard<std::mutex> lock(bindings_mutex_);
    schedule_.failed();
}
