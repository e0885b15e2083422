// The gateway's device–tag bindings as its threads share them: the table
// (g_device_tag_t) under one lock, each bound device's request limit, and
// the bindings kept across restarts in a state directory when one is set.
//
// Threads: bind, tagOfRequest, admit and boundSlots on the MQTT callback
// thread (and the main thread at start: restore); saveIfDue and saveNow on
// the main thread. Lock order: bindings_mutex_ alone; the file is written
// outside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "binding_store.h"
#include "device_tag_bind.h"
#include "request_limiter.h"

class DeviceBindings {
  public:
    using Time = std::chrono::steady_clock::time_point;

    // `table`: the process's table; `request_rate`: requests a second per
    // device, 0 for no limit.
    DeviceBindings(deviceTable& table, std::uint32_t request_rate);

    struct Bound {
        bool bound = false;             // false: the full table refused a new tag
        std::string previous_topic;     // the device that held the tag before, if any
        bool previous_unbound = false;  // that device holds no tag any more
        std::size_t size = 0;           // entries now
    };
    // Binds `request_topic` to the tag `tag_text`.
    Bound bind(const std::string& tag_text, const std::string& request_topic);
    // The tag bound to the device of `request_topic`, or "empty".
    std::string tagOfRequest(const std::string& request_topic) const;

    // Whether a request on `request_topic` at `now` is answered; `report`
    // gets how many were refused since the device's last line when a line
    // is due (0 otherwise).
    bool admit(const std::string& request_topic, Time now, std::uint64_t& report);
    // The tags bound now (each once).
    std::vector<long> boundSlots() const;

    // Keeps the bindings in `directory` from now on, and returns the ones
    // found there (already in the table) with the line the store wrote.
    std::vector<gateway::StoredBinding> restoreFrom(const std::string& directory);
    // Main thread: saves when the schedule says so; at a clean stop `force`
    // saves what is pending.
    void saveIfDue(Time now, bool force = false);

  private:
    deviceTable& table_;
    const std::uint32_t request_rate_;
    std::unordered_map<std::string, RequestLimiter> limiters_;  // by request topic
    std::unique_ptr<gateway::BindingStore> store_;
    gateway::SaveSchedule schedule_;
    mutable std::mutex bindings_mutex_;  // guards table_, limiters_, store_ and schedule_
};
