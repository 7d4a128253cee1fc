// Result is std::expected on this compiler; the fallback class is what the
// fuzz and WebAssembly builds use, so both get the same checks here.
#include "velbrook/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace velbrook {
namespace {

template <template <class, class> class R, template <class> class U>
void check_result_contract() {
  R<std::string, int> ok(std::string("value"));
  EXPECT_TRUE(ok.has_value());
  EXPECT_TRUE(static_cast<bool>(ok));
  EXPECT_EQ(*ok, "value");
  EXPECT_EQ(ok->size(), 5u);
  EXPECT_EQ(ok.value_or("other"), "value");

  R<std::string, int> bad(U<int>(7));
  EXPECT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), 7);
  EXPECT_EQ(bad.value_or("other"), "other");

  // Copies and moves keep the alternative.
  R<std::string, int> copy = ok;
  EXPECT_EQ(*copy, "value");
  copy = bad;
  EXPECT_EQ(copy.error(), 7);

  R<std::unique_ptr<int>, std::string> moved(std::make_unique<int>(3));
  auto p = std::move(moved).value();
  EXPECT_EQ(*p, 3);

  R<void, std::string> v;
  EXPECT_TRUE(v.has_value());
  R<void, std::string> ve(U<std::string>("boom"));
  EXPECT_EQ(ve.error(), "boom");
}

TEST(Result, ProjectTypeHonoursTheContract) {
  check_result_contract<Result, Unexpected>();
}

TEST(Result, FallbackHonoursTheContract) {
  check_result_contract<detail::BasicResult, detail::BasicUnexpected>();
}

TEST(Result, FailBuildsTheErrorAlternative) {
  auto f = []() -> Result<int, std::string> { return fail(std::string("nope")); };
  EXPECT_EQ(f().error(), "nope");
}

}  // namespace
}  // namespace velbrook
