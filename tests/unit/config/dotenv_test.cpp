// Tests for .env parsing and loading: the accepted syntax, refusal of
// malformed files as a whole, and that existing variables are never replaced.
#include "config/dotenv.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "../test_support.h"

namespace qv::config {
namespace {

TEST(ConfigDotenvTest, ParsesEntries) {
  struct Row {
    const char* name;
    std::string text;
    DotenvEntries want;
  } rows[] = {
      {"comments and blank lines", "# top\n\nA=1\n   # indented comment\n\n", {{"A", "1"}}},
      {"export prefix", "export B=2\nexport\tC=3", {{"B", "2"}, {"C", "3"}}},
      {"a variable named export", "export=4", {{"export", "4"}}},
      {"blanks around the equals sign", "D  =  x y  ", {{"D", "x y"}}},
      {"inline comment after a blank", "E=abc # note\nF=abc\t# tab", {{"E", "abc"}, {"F", "abc"}}},
      {"hash without a blank stays", "G=abc#def", {{"G", "abc#def"}}},
      {"only a comment", "H= # nothing", {{"H", ""}}},
      {"empty value", "I=\nJ=", {{"I", ""}, {"J", ""}}},
      {"single quotes are literal", R"(K='a\nb $X # kept')", {{"K", R"(a\nb $X # kept)"}}},
      {"double-quote escapes",
       R"(L="l1\nl2 \"q\" b\\s \t \$HOME")",
       {{"L", "l1\nl2 \"q\" b\\s \t $HOME"}}},
      {"unknown escape is kept", R"(M="a\qb")", {{"M", R"(a\qb)"}}},
      {"double quotes span lines",
       "N=\"first\nsecond\"\nO=2",
       {{"N", "first\nsecond"}, {"O", "2"}}},
      {"single quotes span lines", "P='one\ntwo'", {{"P", "one\ntwo"}}},
      {"comment after closing quote", "Q=\"v\"  # c\nR='w'", {{"Q", "v"}, {"R", "w"}}},
      {"quoted blanks are kept", "S=\"  padded  \"", {{"S", "  padded  "}}},
      {"CRLF line ends", "T=1\r\nU='x'\r\nV=\"y\"\r\n", {{"T", "1"}, {"U", "x"}, {"V", "y"}}},
      {"last value wins at the first place", "A=1\nB=2\nA=3", {{"A", "3"}, {"B", "2"}}},
      {"no expansion", "W=$HOME/${USER}", {{"W", "$HOME/${USER}"}}},
      {"byte-order mark", "\xEF\xBB\xBFX=1", {{"X", "1"}}},
      {"dots and digits in names", "a.b_2=v", {{"a.b_2", "v"}}},
      {"equals sign inside the value", "Y=a=b==", {{"Y", "a=b=="}}},
      {"no final newline, empty text", "", {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = ParseDotenv(r.text);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, r.want);
  }
}

TEST(ConfigDotenvTest, RefusesMalformedTextNamingTheLine) {
  struct Row {
    const char* name;
    // A std::string and not a C string, because the NUL row needs its explicit length of 5; taken
    // as a C string it would end after "A=a" and be valid.
    std::string text;
    std::string want_prefix;
  } rows[] = {
      {"line without equals", "A=1\nnot an entry\n", "line 2: "},
      {"missing name", "A=1\n\n=x", "line 3: "},
      {"name starting with a digit", "1A=x", "line 1: "},
      {"export without assignment", "export A", "line 1: "},
      {"unterminated double quote", "A=\"open\nB=2\n", "line 1: "},
      {"unterminated single quote", "X=1\nA='open", "line 2: "},
      {"text after closing quote", "A=\"x\" junk", "line 1: "},
      {"text after a multi-line quote", "A=\"x\ny\" junk", "line 2: "},
      {"NUL byte in value", std::string("A=a\0b", 5), "line 1: "},
      {"blank inside a name", "A B=1", "line 1: "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = ParseDotenv(r.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().starts_with(r.want_prefix)) << got.error();
  }
}

// A malformed line may hold a password, so the error may give its number but none of its text.
TEST(ConfigDotenvTest, ErrorNeverQuotesTheLine) {
  auto got = ParseDotenv("GOOD=1\nPASSWORD hunter2\n");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().find("hunter2"), std::string::npos) << got.error();
}

// ConfigDotenvFileTest makes .env files in a fresh directory and removes the test
// variables afterwards.
class ConfigDotenvFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A variable inherited from the shell that started the tests would count as existing and be
    // kept, which would change the results.
    for (const char* k : kVars) ::unsetenv(k);
  }
  void TearDown() override {
    for (const char* k : kVars) ::unsetenv(k);
  }
  std::string Write(const std::string& name, const std::string& text) {
    return dir_.Write(name, text);
  }
  // "<unset>" keeps a missing variable apart from one set to "", a difference the tests below
  // depend on.
  static std::string Env(const char* k) {
    const char* v = std::getenv(k);
    return v ? v : "<unset>";
  }

  // Every variable a test sets must be listed here, or it stays in the process environment for
  // later tests.
  static constexpr const char* kVars[] = {"QV_DOTENV_T_NEW", "QV_DOTENV_T_KEEP",
                                          "QV_DOTENV_T_EMPTY", "QV_DOTENV_T_OTHER"};
  qv::testing::TempDir dir_{"dotenv"};
};

TEST_F(ConfigDotenvFileTest, SetsNewVariablesAndKeepsExistingOnes) {
  ::setenv("QV_DOTENV_T_KEEP", "from-process", 1);
  ::setenv("QV_DOTENV_T_EMPTY", "", 1);
  // The file offers a value for all three variables, but only the first is absent from the process
  // and may be set.
  auto path = Write(".env",
                    "QV_DOTENV_T_NEW=\"multi\nline\"\nQV_DOTENV_T_KEEP=from-file\n"
                    "QV_DOTENV_T_EMPTY=from-file\n");
  auto got = LoadDotenv(path);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(Env("QV_DOTENV_T_NEW"), "multi\nline");
  EXPECT_EQ(Env("QV_DOTENV_T_KEEP"), "from-process");
  EXPECT_EQ(Env("QV_DOTENV_T_EMPTY"), "");  // set to empty still counts as present
}

TEST_F(ConfigDotenvFileTest, MalformedFileSetsNothing) {
  // The bad line stands between two good ones, so a loader that set variables while still parsing
  // would leave QV_DOTENV_T_NEW behind.
  auto path = Write(".env", "QV_DOTENV_T_NEW=1\nbroken line\nQV_DOTENV_T_OTHER=2\n");
  auto got = LoadDotenv(path);
  ASSERT_FALSE(got.has_value());
  // LoadDotenv has to add the path, as the parser sees only text and can name only the line.
  EXPECT_NE(got.error().find(path), std::string::npos) << got.error();
  EXPECT_NE(got.error().find("line 2"), std::string::npos) << got.error();
  EXPECT_EQ(Env("QV_DOTENV_T_NEW"), "<unset>");
  EXPECT_EQ(Env("QV_DOTENV_T_OTHER"), "<unset>");
}

TEST_F(ConfigDotenvFileTest, MissingOrUnreadableFileIsAnError) {
  auto missing = dir_.File("absent.env");
  auto got = LoadDotenv(missing);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().find(missing), std::string::npos) << got.error();
  // On Linux a directory can be opened for reading and fails only at the read, so this covers a
  // failure that the missing file does not.
  EXPECT_FALSE(LoadDotenv(dir_.path()).has_value());  // a directory
}

TEST_F(ConfigDotenvFileTest, StartupFallsBackWhenThePrimaryFails) {
  // The fallback sets only QV_DOTENV_T_OTHER and the good primary does not set it, so that
  // variable shows whether the fallback was loaded.
  auto fallback = Write("fallback.env", "QV_DOTENV_T_OTHER=fallback\n");
  struct Row {
    const char* name;
    std::string primary;
    std::string want_loaded;
    std::string want_other;
  } rows[] = {
      {"primary missing", dir_.File("absent.env"), fallback, "fallback"},
      {"primary malformed", Write("bad.env", "QV_DOTENV_T_NEW=1\n???\n"), fallback, "fallback"},
      {"primary good", Write("good.env", "QV_DOTENV_T_NEW=primary\n"), dir_.File("good.env"),
       "<unset>"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Loading never replaces an existing variable, so each row must start clean. Without this the
    // last row would still see "fallback" from the row before it, where it expects "<unset>".
    for (const char* k : kVars) ::unsetenv(k);
    EXPECT_EQ(LoadStartupDotenv(r.primary, fallback), r.want_loaded);
    EXPECT_EQ(Env("QV_DOTENV_T_OTHER"), r.want_other);
  }
  // Neither file exists, and the empty result says that nothing was loaded.
  EXPECT_EQ(LoadStartupDotenv(dir_.File("a"), dir_.File("b")), "");
}

}  // namespace
}  // namespace qv::config
