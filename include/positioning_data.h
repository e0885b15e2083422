// The position record and the text of the position report that the gateway
// publishes on its position topic.
//
// Threads: plain data and pure functions; safe anywhere.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "frame_time.h"

struct positioningMapData {
    int32_t id;
    int32_t resWidth;
    int32_t resHeight;
    int32_t resX;
    int32_t resY;
    int32_t resZ;
};

// JSON conversion hook: an object with the six fields as integers.
void to_json(nlohmann::json& j, const positioningMapData& data);

// The position report, compact JSON with keys in ascending order:
// {"body":{"id":..,"resHeight":..,"resWidth":..,"resX":..,"resY":..,"resZ":..},"head":{"message_type":1}}
std::string transfor_json(const positioningMapData& data);

// The same report with the time of the tag's last frame after the six
// members of body, in this order (the six keep their names, values and
// order, so a reader of the plain report reads this one too):
// {"body":{"id":..,...,"resZ":..,"captured_ms":..,"age_ms":..,"stale":true|false},"head":{"message_type":1}}
std::string transfor_json(const positioningMapData& data, const FrameAge& age);
