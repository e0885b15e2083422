/*
 * Holds pairs of tag and device in a vector searched from the front; set keeps one entry per tag,
 * while several tags may share a device.
 */
#include "device_tag_bind.h"

#include <iostream>

#include "log_line.h"

bool deviceTable::set(const std::string& tag_id, const std::string& device_id) {
    for (auto& entry : table) {
        if (entry.tag_id == tag_id) {
            entry.device_id = device_id;
            return true;
        }
    }
    // The limit applies to new tags only: in a full table a known tag can still move to another
    // device.
    if (table.size() < kMaxEntries) {
        table.push_back(Entry{tag_id, device_id});
        return true;
    }
    writeLine(std::cerr, "设备表已满，无法插入更多数据！");
    return false;
}

std::string deviceTable::deviceOf(const std::string& tag_id) const {
    for (const auto& entry : table) {
        if (entry.tag_id == tag_id) return entry.device_id;
    }
    return std::string();
}

bool deviceTable::isBound(const std::string& device_id) const {
    for (const auto& entry : table) {
        if (entry.device_id == device_id) return true;
    }
    return false;
}

// Takes a device id and returns the first tag bound to it; no match gives the word "empty", not an
// empty string.
std::string deviceTable::find(std::string find_tag_id) const {
    for (const auto& entry : table) {
        if (entry.device_id == find_tag_id) return entry.tag_id;
    }
    return "empty";
}

void deviceTable::print() const {
    for (const auto& entry : table) {
        writeLine(std::cout, "tag " + entry.tag_id + " -> " + entry.device_id);
    }
}
