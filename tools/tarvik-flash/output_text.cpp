#include "output_text.h"

#include "base/text.h"

namespace tarvik::flash {

std::string progressJson(std::uint32_t percent) {
    return "{\"event\":\"progress\",\"percent\":" + std::to_string(percent) + "}";
}

std::string waitingJson() { return "{\"event\":\"waiting\"}"; }

std::string successJson() { return "{\"event\":\"result\",\"ok\":true}"; }

std::string failureJson(std::uint32_t value, std::string_view reason) {
    return "{\"event\":\"result\",\"ok\":false,\"value\":" + std::to_string(value) + ",\"reason\":" +
           text::jsonQuoted(reason) + "}";
}

}  // namespace tarvik::flash
