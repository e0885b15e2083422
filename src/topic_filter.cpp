#include "topic_filter.h"

bool topicMatchesFilter(const std::string& filter, const std::string& topic) {
    auto sub_it = filter.begin();
    auto topic_it = topic.begin();
    while (sub_it != filter.end() && topic_it != topic.end()) {
        if (*sub_it == *topic_it) {
            ++sub_it;
            ++topic_it;
        } else if (*sub_it == '+') {
            ++sub_it;
            while (topic_it != topic.end() && *topic_it != '/') ++topic_it;
        } else if (*sub_it == '#') {
            return sub_it + 1 == filter.end();
        } else {
            return false;
        }
    }
    if (topic_it == topic.end() && sub_it != filter.end()) {
        std::string rest(sub_it, filter.end());
        // A topic whose last level is empty ("a/") faces a whole-level
        // wildcard: "a/+", "a/#" and "a/+/#" all match it, as the MQTT
        // standard has it.
        if (!topic.empty() && topic.back() == '/') {
            if (rest == "#") return true;
            if (rest.front() == '+') rest.erase(0, 1);
            if (rest.empty()) return true;
        }
        // "a/#" also matches the parent topic "a".
        return rest == "/#";
    }
    return sub_it == filter.end() && topic_it == topic.end();
}
