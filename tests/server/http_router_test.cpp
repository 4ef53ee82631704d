// Which handler a request target reaches.
#include <gtest/gtest.h>

#include "server/http_router.h"

namespace {

using orvatel::HttpExchange;
using orvatel::HttpRouter;

// patterns are registered in order; want is the pattern whose handler must run for target.
struct RouteCase {
  std::string name;
  std::vector<std::string> patterns;
  std::string target;
  std::string want;  // the pattern whose handler answers; empty for none
};

void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class RouteTest : public ::testing::TestWithParam<RouteCase> {};

// Each handler writes its own pattern into hit, so running the handler Find returns shows which
// registration matched.
TEST_P(RouteTest, FindsTheLongestMatchingPattern) {
  const RouteCase& c = GetParam();
  HttpRouter router;
  std::string hit;
  for (const auto& p : c.patterns) {
    // p is captured by copy, so each handler keeps its own pattern after the loop moves on.
    router.Handle(p, [&hit, p](HttpExchange&) { hit = p; });
  }
  auto handler = router.Find(c.target);
  if (c.want.empty()) {
    EXPECT_FALSE(handler);
    return;
  }
  ASSERT_TRUE(handler);
  orvatel::HttpRequest req;
  // The connection callback throws, so a handler that tried to take the connection would fail;
  // these handlers only record.
  HttpExchange ex(req, [] () -> orvatel::TakenConnection { throw std::logic_error("not taken"); });
  handler(ex);
  EXPECT_EQ(hit, c.want);
}

// A pattern ending in "/" matches every path under it, and a pattern without one matches only that
// exact path; the query is ignored, "*" matches nothing, and "/apix" is not under "/api/", so "/"
// answers.
INSTANTIATE_TEST_SUITE_P(
    Targets, RouteTest,
    ::testing::Values(RouteCase{"NothingRegistered", {}, "/", ""},
                      RouteCase{"RootTakesEveryPath", {"/"}, "/live/cam1", "/"},
                      RouteCase{"RootTakesQueries", {"/"}, "/?a=b", "/"},
                      RouteCase{"AbsoluteFormTarget", {"/"}, "http://host:1/x/y?z", "/"},
                      RouteCase{"AsteriskIsNoPath", {"/"}, "*", ""},
                      RouteCase{"ExactPatternOnly", {"/status"}, "/status/more", ""},
                      RouteCase{"ExactPatternMatches", {"/status", "/"}, "/status?x", "/status"},
                      RouteCase{"LongestSubtreeWins", {"/", "/api/"}, "/api/v1", "/api/"},
                      RouteCase{"ShorterSubtreeWhenLongerMisses", {"/", "/api/"}, "/apix", "/"}),
    [](const auto& info) { return info.param.name; });

// Registering "/" twice keeps only the second handler, and "/a" reaches it through the "/"
// subtree.
TEST(Router, RegisteringAgainReplacesTheHandler) {
  HttpRouter router;
  int which = 0;
  router.Handle("/", [&](HttpExchange&) { which = 1; });
  router.Handle("/", [&](HttpExchange&) { which = 2; });
  orvatel::HttpRequest req;
  HttpExchange ex(req, [] () -> orvatel::TakenConnection { throw std::logic_error("not taken"); });
  router.Find("/a")(ex);
  EXPECT_EQ(which, 2);
}

struct PathCase {
  std::string target;
  std::string path;
};

class TargetPathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(TargetPathTest, PathOfTarget) { EXPECT_EQ(orvatel::TargetPath(GetParam().target), GetParam().path); }

INSTANTIATE_TEST_SUITE_P(Targets, TargetPathTest,
                         ::testing::Values(PathCase{"/", "/"}, PathCase{"/a/b?c=d", "/a/b"}, PathCase{"/a#frag", "/a"},
                                           PathCase{"http://h/x?y", "/x"}, PathCase{"http://h", "/"},
                                           PathCase{"/p?q=http://x/y", "/p"}, PathCase{"*", "*"}));

}  // namespace
