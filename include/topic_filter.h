// Whether a topic name matches a subscription filter, with the MQTT
// wildcards: '+' one whole level, '#' the rest of the levels (and the parent
// level itself: "a/#" matches "a"). A pure function, for any thread.
#pragma once

#include <string>

bool topicMatchesFilter(const std::string& filter, const std::string& topic);
