// The device–tag table: which remote device is bound to which tag.
//
// Bindings are keyed by the tag's text; a lookup goes the other way, from a
// device's text to the first tag bound to it. At most 20 entries, kept in the
// order of first insertion, never removed (a rebinding replaces the device
// of an entry). Texts compare byte for byte.
//
// Threads: no lock of its own. The gateway calls it only from the MQTT
// library's callback thread, one message at a time.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct deviceTable {
    struct Entry {
        std::string tag_id;
        std::string device_id;
    };

    static constexpr std::size_t kMaxEntries = 20;

    std::vector<Entry> table;

    deviceTable() = default;

    // Binds device_id to tag_id: updates the entry of that tag in place, or
    // appends a new one; when the table is full a new tag is refused with one
    // line on standard error, and false is returned.
    bool set(const std::string& tag_id, const std::string& device_id);

    // The device bound to tag_id; empty when the tag has no entry.
    std::string deviceOf(const std::string& tag_id) const;

    // True when some entry binds device_id.
    bool isBound(const std::string& device_id) const;

    // The tag of the first entry bound to find_tag_id, or "empty" when none.
    std::string find(std::string find_tag_id) const;

    // Writes the entries to standard output, one line each (diagnostics only).
    void print() const;
};
