// Tests of the status and code of failed quota and billing calls.
#include "api/quotas/quota_errors.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::api {
namespace {

TEST(QuotaFailureAnswerTest, StatusAndCodeFromTheWordsOfTheText) {
  struct Case {
    std::string message;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {"whmcs webhook secret is not configured", 503, "INTERNAL_ERROR"},
      {"missing or invalid blesta webhook signature", 400, "BAD_REQUEST"},
      {"setdisk failed: exit status 1 (user over QUOTA)", 500, "QUOTA_EXCEEDED"},
      {"setdisk failed: exit status 1 (device Not Found)", 404, "NOT_FOUND"},
      {"no rows: no user with id 9", 404, "NOT_FOUND"},
      {"showspace failed: signal: killed ()", 500, "INTERNAL_ERROR"},
      // Status and code are judged apart: "secret" gives the status only, "quota" the code only.
      {"invalid secret quota", 400, "BAD_REQUEST"},
      {"secret quota", 503, "QUOTA_EXCEEDED"},
      {"database is closed", 500, "INTERNAL_ERROR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const QuotaAnswer got = FailureAnswer(c.message);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.code, c.code);
  }
}

}  // namespace
}  // namespace qv::api
