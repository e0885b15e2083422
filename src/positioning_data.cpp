#include "positioning_data.h"

#include <charconv>
#include <cstring>
#include <string_view>

void to_json(nlohmann::json& j, const positioningMapData& data) {
    j = nlohmann::json{
        {"id", data.id},     {"resWidth", data.resWidth}, {"resHeight", data.resHeight},
        {"resX", data.resX}, {"resY", data.resY},         {"resZ", data.resZ}};
}

// Written by hand, byte for byte what the JSON library makes of to_json's
// object (keys in ascending order, compact): one allocation instead of a tree
// of JSON values and its dump, for every report.
std::string transfor_json(const positioningMapData& data) {
    char text[160];
    char* out = text;
    const auto put = [&out](std::string_view piece) {
        std::memcpy(out, piece.data(), piece.size());
        out += piece.size();
    };
    const auto number = [&out](int32_t value) {
        out = std::to_chars(out, out + 11, value).ptr;  // 11 chars hold any int32_t
    };
    put("{\"body\":{\"id\":");
    number(data.id);
    put(",\"resHeight\":");
    number(data.resHeight);
    put(",\"resWidth\":");
    number(data.resWidth);
    put(",\"resX\":");
    number(data.resX);
    put(",\"resY\":");
    number(data.resY);
    put(",\"resZ\":");
    number(data.resZ);
    put("},\"head\":{\"message_type\":1}}");
    return std::string(text, static_cast<std::size_t>(out - text));
}
