// Tests of the service layer's fixed vocabulary.
#include "services/service_units.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <map>
#include <set>
#include <string>

#include "base/text.h"

namespace qv::services {
namespace {

// Both sets are compared whole, so adding or dropping a core unit or an action needs a change here
// too. The map goes from display label to unit name.
TEST(ServicesUnitsTest, FixedServiceState) {
  const std::map<std::string, std::string> want{{"Apache2 Web Server", "apache2"},
                                                {"Quorvelane API", "quorvelane-api"},
                                                {"Quorvelane Frontend", "quorvelane-frontend"}};
  EXPECT_EQ(SystemdCoreServices(), want);
  EXPECT_EQ(AllowedServiceActions(),
            (std::set<std::string, std::less<>>{"start", "stop", "restart", "status"}));
}

// The accepted names have 1 to 64 characters and start with a letter or digit; "@", ".", "_" and
// "-" may follow. The row with a zero byte gives its length, 3, because a plain literal would be
// cut to "a" and match.
TEST(ServicesUnitsTest, SafeServiceNamePattern) {
  struct Row {
    std::string name;
    bool ok;
  } rows[] = {
      {"apache2", true},
      {"a", true},
      {"quorvelane-api", true},
      {"getty@tty1.service", true},
      {"my_app.v2", true},
      {"0day", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"", false},
      {"-x", false},
      {"--help", false},
      {".hidden", false},
      {"@x", false},
      {"a b", false},
      {"a;b", false},
      {"a|b", false},
      {"$(id)", false},
      {"`id`", false},
      {"a/b", false},
      {"a\nb", false},
      {"apache2\n", false},
      {std::string("a\0b", 3), false},
      {"caf\xc3\xa9", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(base::Quote(row.name));
    // The whole name has to match, so "apache2" with a line break at its end is refused although
    // its start fits.
    EXPECT_EQ(RE2::FullMatch(row.name, SafeServiceName()), row.ok);
  }
}

}  // namespace
}  // namespace qv::services
