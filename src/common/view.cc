#include "orvanta/common/view.h"

namespace orvanta {

namespace mustache = kainjow::mustache;

// The library's set and push_back copy the whole subtree they are given;
// moving each converted part into place keeps the conversion linear.
mustache::data JSONView(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      mustache::data obj{mustache::data::type::object};
      for (const auto& [k, item] : v.items()) obj[k] = JSONView(item);
      return obj;
    }
    case nlohmann::json::value_t::array: {
      mustache::data list{mustache::data::type::list};
      // The list is the data's own (non-const) vector; only its accessor is
      // const. Reserved first: the library's data has no noexcept move, so a
      // growing list would copy every element it holds so far.
      auto& items = const_cast<mustache::basic_list<std::string>&>(list.list_value());
      items.reserve(v.size());
      for (const auto& item : v) items.push_back(JSONView(item));
      return list;
    }
    case nlohmann::json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      return s.empty() ? mustache::data(false) : mustache::data(s);
    }
    case nlohmann::json::value_t::boolean:
      return mustache::data(v.get<bool>());
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return mustache::data(false);
    default:
      return mustache::data(v.dump());
  }
}

std::string ScriptJSON(const nlohmann::json& value) {
  const std::string text = value.dump();
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace orvanta
