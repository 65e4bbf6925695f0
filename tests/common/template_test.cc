// Templates render as the template library renders them from the same text
// and data (JSONView), including its rule for lines of section tags only;
// tags they do not render are refused.

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "orvanta/common/template.h"
#include "orvanta/common/view.h"

namespace orvanta {
namespace {

using nlohmann::json;

// The same data as a template value.
TemplateValue ValueOf(const json& j) {
  switch (j.type()) {
    case json::value_t::object: {
      TemplateValue o = TemplateValue::Object();
      for (const auto& [k, v] : j.items()) o.Set(k, ValueOf(v));
      return o;
    }
    case json::value_t::array: {
      TemplateValue l = TemplateValue::List();
      for (const auto& v : j) l.Add(ValueOf(v));
      return l;
    }
    case json::value_t::string: return j.get<std::string>();
    case json::value_t::boolean: return j.get<bool>();
    default: return false;
  }
}

struct Case {
  const char* Template;
  const char* Data;
};

TEST(TemplateTest, RendersAsTheTemplateLibrary) {
  const Case cases[] = {
      {"Hallo {{Name}}!", R"({"Name":"Welt"})"},
      {"{{Name}} {{{Name}}} {{&Name}}", R"({"Name":"<a href='x'>\"&\"</a>"})"},
      {"{{Missing}}|{{#Missing}}x{{/Missing}}|{{^Missing}}y{{/Missing}}", "{}"},
      {"{{#Flag}}an{{/Flag}}{{^Flag}}aus{{/Flag}}", R"({"Flag":true})"},
      {"{{#Flag}}an{{/Flag}}{{^Flag}}aus{{/Flag}}", R"({"Flag":false})"},
      {"{{#Text}}[{{Text}}]{{/Text}}{{^Empty}}leer{{/Empty}}", R"({"Text":"t","Empty":""})"},
      {"<ul>\n{{#Items}}\n<li>{{Name}} in {{House}}</li>\n{{/Items}}\n</ul>\n",
       R"({"House":"H","Items":[{"Name":"a"},{"Name":"b","House":"eigenes"}]})"},
      {"a\n{{#None}}\nb\n{{/None}}\nc\n  {{#Items}}  \n{{/Items}}\nd", R"({"Items":[{}],"None":[]})"},
      {"{{#Outer}}\n  {{#Inner}}\n{{Value}}\n  {{/Inner}}\n{{/Outer}}", R"({"Outer":{"Inner":{"Value":"v"}}})"},
      {"{{#Outer}}{{^Inner}}kein {{Value}}{{/Inner}}{{/Outer}}\n", R"({"Outer":{"Value":"v"},"Value":"w"})"},
      {"x{{#A}}{{/A}}\n  \n{{#A}}{{/A}}  \nende", R"({"A":true})"},
      {"{{#List}}x{{/List}}{{ Name }}\n{{#List}}\n", R"({"List":[], "Name":"n"})"},
      {"{{#Css}}{{{Css}}}{{/Css}}\n", R"({"Css":"a {\n  b: c;\n}\n"})"},
      {"Zeile\n{{#Obj}}\n", R"({"Obj":{"K":"v"}})"},
  };
  for (const Case& c : cases) {
    const json data = json::parse(c.Data);
    kainjow::mustache::mustache reference(std::string(c.Template));
    auto parsed = Template::Parse(c.Template);
    if (!reference.is_valid()) {
      EXPECT_FALSE(parsed.has_value()) << c.Template;
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << c.Template << ": " << parsed.error().Text();
    std::string got = "vorher:";
    parsed->Render(ValueOf(data), got);
    EXPECT_EQ(got, "vorher:" + reference.render(JSONView(data))) << c.Template;
  }
}

TEST(TemplateTest, RefusesWhatItDoesNotRender) {
  for (const char* text : {"{{> part}}", "{{! note}}", "{{=<% %>=}}", "{{a.b}}", "{{.}}", "{{#A}}x", "x{{/A}}",
                           "{{#A}}{{/B}}", "{{unclosed", "a\r\nb"}) {
    EXPECT_FALSE(Template::Parse(text).has_value()) << text;
  }
}

TEST(TemplateTest, ManyThreadsRenderOneTemplate) {
  const auto t = Template::Parse("{{#L}}{{N}},{{/L}}").value();
  TemplateValue data = TemplateValue::Object();
  TemplateValue& list = data.Set("L", TemplateValue::List());
  std::string want;
  for (int i = 0; i < 100; ++i) {
    TemplateValue item = TemplateValue::Object();
    item.Set("N", std::to_string(i));
    list.Add(std::move(item));
    want += std::to_string(i) + ",";
  }
  std::vector<std::string> outs(4);
  std::vector<std::thread> threads;
  for (auto& out : outs) threads.emplace_back([&] { t.Render(data, out); });
  for (auto& th : threads) th.join();
  for (const auto& out : outs) EXPECT_EQ(out, want);
}

}  // namespace
}  // namespace orvanta
