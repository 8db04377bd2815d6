// JSON text: strings escaped as the grammar requires, numbers that every parser reads.
#include "tools/lumora/json.h"

#include <cmath>
#include <cstdio>

namespace lumora::tool {
namespace {

std::string Quote(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof(escape), "\\u%04x", static_cast<unsigned>(c));
            quoted += escape;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

}  // namespace

// Decimal digits with no quotes, so uint8_t and uint16_t fields arrive widened to uint64_t.
JsonObject& JsonObject::Count(std::string_view key, uint64_t value) { return Field(key, std::to_string(value)); }

JsonObject& JsonObject::Number(std::string_view key, double value) {
    // JSON has no spelling for NaN or infinity.
    if (!std::isfinite(value)) {
        return Field(key, "null");
    }
    char text[32];
    // With %.6g, 1234567.0 gives "1.23457e+06".
    std::snprintf(text, sizeof(text), "%.6g", value);
    return Field(key, text);
}

JsonObject& JsonObject::Bool(std::string_view key, bool value) { return Field(key, value ? "true" : "false"); }

JsonObject& JsonObject::String(std::string_view key, std::string_view text) { return Field(key, Quote(text)); }

JsonObject& JsonObject::Strings(std::string_view key, const std::vector<std::string>& texts) {
    std::vector<std::string> items;
    for (const std::string& text : texts) {
        items.push_back(Quote(text));
    }
    return List(key, items);
}

JsonObject& JsonObject::Null(std::string_view key) { return Field(key, "null"); }

// The nested object's text is embedded whole, so it must be complete before it is added.
JsonObject& JsonObject::Object(std::string_view key, const JsonObject& object) { return Field(key, object.Text()); }

JsonObject& JsonObject::Objects(std::string_view key, const std::vector<JsonObject>& objects) {
    std::vector<std::string> items;
    for (const JsonObject& object : objects) {
        items.push_back(object.Text());
    }
    return List(key, items);
}

JsonObject& JsonObject::List(std::string_view key, const std::vector<std::string>& items) {
    std::string list = "[";
    for (const std::string& item : items) {
        // A size of 1 means only "[" is there yet, so the first item gets no comma.
        list += (list.size() == 1 ? "" : ", ") + item;
    }
    return Field(key, list + "]");
}

JsonObject& JsonObject::Field(std::string_view key, std::string_view value) {
    // Keys are not checked: adding the same key twice writes it twice.
    fields_ += (fields_.empty() ? "" : ", ") + Quote(key) + ": ";
    fields_ += value;
    return *this;
}

}  // namespace lumora::tool
