// Fuzz target: the MQTT controller's topic matcher against a plain
// reference that compares level by level.
//
// Input: a filter and a topic separated by the first NUL byte. Only
// well-formed pairs are checked: a non-empty topic without wildcards or a
// leading '$' (brokers keep those from wildcard filters, a rule the matcher
// does not need because the broker applies it), and a non-empty filter whose
// '+' and '#' each fill a whole level, '#' only as the last one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "topic_filter.h"

namespace {

std::vector<std::string> levels(const std::string& text) {
    std::vector<std::string> out(1);
    for (const char c : text) {
        if (c == '/')
            out.emplace_back();
        else
            out.back().push_back(c);
    }
    return out;
}

bool wellFormedFilter(const std::vector<std::string>& filter) {
    for (std::size_t i = 0; i < filter.size(); ++i) {
        const std::string& level = filter[i];
        const bool wild = level.find_first_of("+#") != std::string::npos;
        if (!wild) continue;
        if (level == "+") continue;
        if (level == "#" && i + 1 == filter.size()) continue;
        return false;
    }
    return true;
}

bool referenceMatch(const std::vector<std::string>& filter, const std::vector<std::string>& topic) {
    for (std::size_t i = 0; i < filter.size(); ++i) {
        if (filter[i] == "#") return true;  // this level and all below, or none ("a/#" matches "a")
        if (i >= topic.size()) return false;
        if (filter[i] != "+" && filter[i] != topic[i]) return false;
    }
    return filter.size() == topic.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = input.find('\0');
    if (nul == std::string::npos) return 0;
    const std::string filter = input.substr(0, nul);
    const std::string topic = input.substr(nul + 1);
    if (filter.empty() || topic.empty() || topic[0] == '$' ||
        topic.find_first_of("+#") != std::string::npos || topic.find('\0') != std::string::npos)
        return 0;
    const auto filter_levels = levels(filter);
    if (!wellFormedFilter(filter_levels)) return 0;
    const bool expected = referenceMatch(filter_levels, levels(topic));
    if (topicMatchesFilter(filter, topic) != expected) {
        std::cerr << "topic matcher disagrees: filter \"" << filter << "\" topic \"" << topic
                  << "\" reference " << expected << std::endl;
        std::abort();
    }
    return 0;
}
