/*
 * Checks the router's choice of pattern and the URL helpers without a socket: Call builds a
 * request by hand, lets the router serve it and returns what matters of the answer. The handlers
 * registered in SetUp answer with their own name and the id they were given, so a body shows both
 * which pattern won and what it captured.
 */
#include <gtest/gtest.h>

#include "orvanta/web/http.h"

namespace orvanta::web {
namespace {

struct Served {
  int status;
  std::string body;
  std::string location;
};

Served Call(const Router& router, const std::string& method, const std::string& path) {
  httplib::Request raw;
  raw.method = method;
  raw.path = path;
  Request req(raw);
  Response res;
  router.Serve(req, res);
  return {res.status, res.body, res.get_header_value("Location")};
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Patterns without an id yield an empty parameter, hence bodies such as "index:".
    const auto named = [](std::string name) {
      return [name](Request& req, Response& res) { Text(res, 200, name + ":" + req.Param("id")); };
    };
    router_.Handle("GET /static/kelmar/", named("own"));
    router_.Handle("GET /static/", named("shared"));
    router_.Handle("GET /{$}", named("index"));
    router_.Handle("POST /house/new", named("new"));
    router_.Handle("GET /house/{id}", named("month"));
    router_.Handle("/house/{id}/masterdata", named("forked"));
    router_.Handle("/house/{id}/masterdata/", named("forked-below"));
  }
  Router router_;
};

// A longer prefix beats a shorter one, HEAD is served by the GET pattern, and a pattern without a
// method takes DELETE too. GET /house/new falls to the id pattern because the literal one is for
// POST; a known path with a wrong method gives 405, not 404.
TEST_F(RouterTest, PicksTheMostSpecificPattern) {
  const struct {
    const char* method;
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/", 200, "index:"},
      {"HEAD", "/", 200, "index:"},
      {"GET", "/static/kelmar/app.js", 200, "own:"},
      {"GET", "/static/style.css", 200, "shared:"},
      {"GET", "/house/Haus Müller 2", 200, "month:Haus Müller 2"},
      {"POST", "/house/new", 200, "new:"},
      {"DELETE", "/house/a/masterdata", 200, "forked:a"},
      {"POST", "/house/a/masterdata/unit", 200, "forked-below:a"},
      {"GET", "/nothing", 404, "404 page not found\n"},
      {"GET", "/house/a/b", 404, "404 page not found\n"},
      {"GET", "/house/", 404, "404 page not found\n"},
      {"POST", "/house/a", 405, "Method Not Allowed\n"},
      {"GET", "/house/new", 200, "month:new"},
  };
  for (const auto& c : cases) {
    const auto got = Call(router_, c.method, c.path);
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(got.body, c.body) << c.method << " " << c.path;
  }
}

TEST_F(RouterTest, UncleanPathsAreRedirected) {
  // The ".." removes "static" and the double slash shrinks to one, leaving /house/a.
  const auto got = Call(router_, "GET", "/static/../house//a");
  EXPECT_EQ(got.status, 301);
  EXPECT_EQ(got.location, "/house/a");
}

TEST(URL, EscapingAsGoDoes) {
  EXPECT_EQ(PathEscape("Haus Müller 2"), "Haus%20M%C3%BCller%202");
  EXPECT_EQ(PathEscape("a/b?c"), "a%2Fb%3Fc");
  EXPECT_EQ(QueryEscape("a b&c=ü"), "a+b%26c%3D%C3%BC");
  EXPECT_EQ(QueryUnescape("a+b%26c%3d%C3%BC"), "a b&c=ü");
  // The pairs come out sorted by key, whatever order they were given in.
  EXPECT_EQ(EncodeQuery({{"ok", "Gut."}, {"error", "x y"}}), "error=x+y&ok=Gut.");
  const auto parsed = ParseQuery("a=1&b=&c&a=2");
  EXPECT_EQ(parsed.count("a"), 2u);
  EXPECT_EQ(parsed.find("b")->second, "");
}

}  // namespace
}  // namespace orvanta::web
