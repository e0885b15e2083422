#include "positioning_data.h"

void to_json(nlohmann::json& j, const positioningMapData& data) {
    j = nlohmann::json{{"id", data.id},     {"resWidth", data.resWidth}, {"resHeight", data.resHeight},
                       {"resX", data.resX}, {"resY", data.resY},         {"resZ", data.resZ}};
}

std::string transfor_json(const positioningMapData& data) {
    nlohmann::json j;
    j["body"] = data;
    j["head"] = nlohmann::json{{"message_type", 1}};
    std::string json_payload = j.dump();
    return json_payload;
}
