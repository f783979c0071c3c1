// Tests of the provider's flow rules: scope filtering and coverage, redirect URI matching, the
// code and denial addresses, PKCE and user codes.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "api/oidc/authorize.h"
#include "api/oidc/device.h"
#include "api/oidc/provider.h"
#include "api/oidc/token.h"

namespace qv::api {
namespace {

// Runs tables of inputs through the provider's rule functions, which take strings and return a
// string or a yes or no, without a server or database. The tables cover which scopes are kept,
// which redirect addresses match, how the answer addresses are built and how a PKCE verifier is
// checked. User codes are random, so they are tested by drawing many and checking shape and
// alphabet.
TEST(OIDCScopesTest, SupportedWordsOnceInOrder) {
  struct Case {
    std::string in, want;
  };
  // Blank input gives the full default set, while input with no supported word gives only
  // "openid". Words are case-sensitive, so "OpenID Profile" ends in that fallback. Repeated and
  // unsupported words are dropped and the order of first appearance stays; "openid" is not added
  // to a lone "email".
  for (const Case& c : {
           Case{"", "openid profile email"},
           Case{" \t ", "openid profile email"},
           Case{"openid profile email offline_access", "openid profile email"},
           Case{"email  openid\temail", "email openid"},
           Case{"profile email", "profile email"},
           Case{"bogus other", "openid"},
           Case{"OpenID Profile", "openid"},
           Case{"email", "email"},
       }) {
    EXPECT_EQ(validateOIDCScopes(c.in), c.want) << '"' << c.in << '"';
  }
}

// Each requested word must appear among the granted ones. "open" is not covered by "openid", so a
// substring search would be wrong, and an empty request is covered because it asks for nothing.
TEST(OIDCScopesTest, CoverageIsWordForWord) {
  struct Case {
    std::string requested, granted;
    bool want;
  };
  for (const Case& c : {
           Case{"openid email", "openid profile email", true},
           Case{"openid", "openid", true},
           Case{"openid profile", "openid", false},
           Case{"open", "openid", false},
           Case{"", "openid", true},
       }) {
    EXPECT_EQ(ScopeCovered(c.requested, c.granted), c.want) << c.requested << " / " << c.granted;
  }
}

// The stored value is the text of a JSON array, and a URI must equal one of its entries exactly. A
// trailing slash, a capital in the host or a shorter path is enough to refuse it. Stored text that
// is not JSON, or is an object, allows nothing.
TEST(OIDCRedirectTest, OnlyAnExactRegisteredURIIsAllowed) {
  const std::string stored = R"(["https://a.example/cb","https://b.example/cb?x=1&y=2"])";
  struct Case {
    std::string uri, stored;
    bool want;
  };
  for (const Case& c : {
           Case{"https://a.example/cb", stored, true},
           Case{"https://b.example/cb?x=1&y=2", stored, true},
           Case{"https://a.example/cb/", stored, false},
           Case{"https://A.example/cb", stored, false},
           Case{"https://a.example/c", stored, false},
           Case{"https://a.example/cb", "not json", false},
           Case{"https://a.example/cb", R"({"a":"https://a.example/cb"})", false},
           Case{"", "[]", false},
       }) {
    EXPECT_EQ(isAllowedRedirectURI(c.uri, c.stored), c.want) << c.uri << " in " << c.stored;
  }
}

TEST(OIDCRedirectTest, CodeAndDenialAddresses) {
  struct Case {
    std::string uri, state, code_want, denial_want;
  };
  // The first parameter is joined with "?" or, when the address already has a query, with "&". An
  // empty state is left out. Otherwise it is form-encoded: a blank becomes "+", "&" becomes %26,
  // and "é" becomes %C3%A9, its two UTF-8 bytes.
  for (const Case& c : {
           Case{"https://a/cb", "", "https://a/cb?code=C",
                "https://a/cb?error=access_denied&error_description=User+denied+access"},
           Case{"https://a/cb?x=1", "s", "https://a/cb?x=1&code=C&state=s",
                "https://a/cb?x=1&error=access_denied&error_description=User+denied+access"
                "&state=s"},
           Case{"https://a/cb", "a b&c=d/é", "https://a/cb?code=C&state=a+b%26c%3Dd%2F%C3%A9",
                "https://a/cb?error=access_denied&error_description=User+denied+access"
                "&state=a+b%26c%3Dd%2F%C3%A9"},
       }) {
    EXPECT_EQ(CodeRedirect(c.uri, "C", c.state), c.code_want);
    EXPECT_EQ(DenialRedirect(c.uri, c.state), c.denial_want);
  }
}

TEST(OIDCPKCETest, MethodsAndVerifiers) {
  // The example of RFC 7636, appendix B.
  const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  const std::string challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
  struct Case {
    std::string name, verifier, challenge, method;
    bool want;
  };
  // For S256 the verifier is hashed with SHA-256 and base64url-encoded before comparison, so
  // passing the challenge as its own verifier fails. The method name is case-sensitive, and an
  // empty one means plain. An empty verifier is refused even though it equals the empty challenge.
  for (const Case& c : {
           Case{"S256", verifier, challenge, "S256", true},
           Case{"S256 wrong verifier", verifier + "x", challenge, "S256", false},
           Case{"S256 lower case", verifier, challenge, "s256", false},
           Case{"S256 given the challenge", challenge, challenge, "S256", false},
           Case{"plain", "abc", "abc", "plain", true},
           Case{"no method is plain", "abc", "abc", "", true},
           Case{"plain mismatch", "abc", "abd", "plain", false},
           Case{"empty verifier", "", "", "plain", false},
           Case{"other method", "abc", "abc", "S512", false},
       }) {
    EXPECT_EQ(verifyPKCE(c.verifier, c.challenge, c.method), c.want) << c.name;
  }
}

TEST(OIDCUserCodeTest, FourAndFourCharactersOfTheAlphabet) {
  std::set<char> seen;
  // Each code has 8 random characters around the dash, so 400 codes give the 3,200 draws used
  // below.
  for (int i = 0; i < 400; ++i) {
    auto code = generateUserCode();
    ASSERT_TRUE(code.has_value());
    ASSERT_EQ(code->size(), 9u);
    EXPECT_EQ((*code)[4], '-');
    for (size_t j = 0; j < code->size(); ++j) {
      if (j == 4) continue;
      // A character outside the alphabet stops the test here, so seen can only hold letters of the
      // alphabet and comparing sizes at the end is enough.
      ASSERT_NE(kUserCodeAlphabet.find((*code)[j]), std::string_view::npos) << *code;
      seen.insert((*code)[j]);
    }
  }
  // 3,200 draws leave no letter of the alphabet out (each missing with odds far below 1e-40).
  EXPECT_EQ(seen.size(), kUserCodeAlphabet.size());
}

}  // namespace
}  // namespace qv::api
