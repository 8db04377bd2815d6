// One JSON object on one line, for the --json ends of the tool's reports: fields in the order added.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::tool {

class JsonObject {
public:
    JsonObject& Count(std::string_view key, uint64_t value);
    JsonObject& Number(std::string_view key, double value);  // six significant digits; null when not finite
    JsonObject& Bool(std::string_view key, bool value);
    JsonObject& String(std::string_view key, std::string_view text);
    JsonObject& Strings(std::string_view key, const std::vector<std::string>& texts);
    JsonObject& Null(std::string_view key);
    JsonObject& Object(std::string_view key, const JsonObject& object);
    JsonObject& Objects(std::string_view key, const std::vector<JsonObject>& objects);

    // {"key": value, ...}
    std::string Text() const { return "{" + fields_ + "}"; }

private:
    JsonObject& Field(std::string_view key, std::string_view value);
    JsonObject& List(std::string_view key, const std::vector<std::string>& items);  // items as JSON text

    std::string fields_;
};

}  // namespace lumora::tool
