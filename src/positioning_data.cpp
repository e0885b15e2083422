#include "positioning_data.h"

#include <charconv>
#include <cstring>
#include <string_view>

void to_json(nlohmann::json& j, const positioningMapData& data) {
    j = nlohmann::json{
        {"id", data.id},     {"resWidth", data.resWidth}, {"resHeight", data.resHeight},
        {"resX", data.resX}, {"resY", data.resY},         {"resZ", data.resZ}};
}

namespace {

// Writes reports into a fixed buffer: one allocation (the returned string)
// per report, instead of a tree of JSON values and its dump.
class ReportText {
  public:
    void put(std::string_view piece) {
        std::memcpy(out_, piece.data(), piece.size());
        out_ += piece.size();
    }
    void number(int64_t value) {
        out_ = std::to_chars(out_, out_ + 20, value).ptr;  // 20 chars hold any int64_t
    }
    std::string text() const { return std::string(text_, static_cast<std::size_t>(out_ - text_)); }

    // The members of body from "{\"body\":{" up to resZ's value: byte for
    // byte what the JSON library makes of to_json's object (keys in
    // ascending order, compact).
    void putSix(const positioningMapData& data) {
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
    }
    void putEnd() { put("},\"head\":{\"message_type\":1}}"); }

  private:
    // The widest report: 130 characters of names and punctuation with the
    // three time members, six numbers of at most 11 characters and two of 20.
    char text_[320];
    char* out_ = text_;
};

}  // namespace

std::string transfor_json(const positioningMapData& data) {
    ReportText report;
    report.putSix(data);
    report.putEnd();
    return report.text();
}

std::string transfor_json(const positioningMapData& data, const FrameAge& age) {
    ReportText report;
    report.putSix(data);
    report.put(",\"captured_ms\":");
    report.number(age.captured_ms);
    report.put(",\"age_ms\":");
    report.number(age.age_ms);
    report.put(age.stale ? ",\"stale\":true" : ",\"stale\":false");
    report.putEnd();
    return report.text();
}
