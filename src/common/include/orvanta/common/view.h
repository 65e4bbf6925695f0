#pragma once

// Mustache templates fed with JSON: objects, lists, texts and flags as the
// template sees them, numbers as their JSON text, and empty texts and null
// as false, so that {{#Flash}} means "there is a flash".

#include <kainjow/mustache.hpp>
#include <nlohmann/json.hpp>

namespace orvanta {

kainjow::mustache::data JSONView(const nlohmann::json& value);

// JSON for a <script> element: "<", ">" and "&" escaped as \u003c….
std::string ScriptJSON(const nlohmann::json& value);

}  // namespace orvanta
