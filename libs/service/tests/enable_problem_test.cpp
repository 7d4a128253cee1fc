#include "velbrook/service/enable_problem.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "velbrook/json/writer.h"

namespace velbrook::service {
namespace {

std::string text(const EnableProblem& p) { return json::to_text(p.serialize()); }

TEST(EnableProblem, EachKindWritesExactlyItsMembersInKeyOrder) {
  const struct {
    EnableProblem problem;
    std::string want;
  } cases[] = {
      {EnableProblem::need_sign_in(), R"({"kind":"needSignIn"})"},
      {EnableProblem::busy(), R"({"kind":"busy"})"},
      {EnableProblem::start("The service did not start.", ""),
       R"({"kind":"start","log":"","why":"The service did not start."})"},
      {EnableProblem::start("no start", "line \"7\"\n"), R"({"kind":"start","log":"line \"7\"\n","why":"no start"})"},
      {EnableProblem::service({"signed_out", "Signed out.", 401}),
       R"({"kind":"service","said":{"code":"signed_out","message":"Signed out.","status":401}})"},
      {EnableProblem::relay("the relay did not answer"), R"({"kind":"relay","why":"the relay did not answer"})"},
      {EnableProblem::copy("This computer has already been configured."),
       R"({"kind":"copy","why":"This computer has already been configured."})"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.problem), c.want);
}

TEST(AccountError, WritesKeysInByteOrder) {
  EXPECT_EQ(json::to_text(AccountError{"bad_reply", "", 0}.serialize()),
            R"({"code":"bad_reply","message":"","status":0})");
  EXPECT_EQ(json::to_text(AccountError{"x", "\x01", 65535}.serialize()),
            R"({"code":"x","message":"\u0001","status":65535})");
}

// An error that carries its own message over a cause.
struct Layered {
  std::string own;
  std::string cause;
  const std::string& message() const { return own; }
};

// The service support's kind of error: its display is its own text.
struct Displayed {
  std::string text;
  std::error_code cause;
  const std::string& display() const { return text; }
};

TEST(EnableProblem, ConversionsAllGiveCopy) {
  EXPECT_EQ(EnableProblem::from_error(Displayed{"writing config.json", std::make_error_code(std::errc::io_error)}),
            EnableProblem::copy("writing config.json"));
  EXPECT_EQ(text(EnableProblem::from_error(Layered{"copying the service failed", "disk full"})),
            R"({"kind":"copy","why":"copying the service failed"})");
  EXPECT_EQ(EnableProblem::from_io(std::make_error_code(std::errc::no_such_file_or_directory)),
            EnableProblem::copy("No such file or directory (os error 2)"));
  EXPECT_EQ(EnableProblem::from_io(std::error_code(13, std::system_category())),
            EnableProblem::copy("Permission denied (os error 13)"));
  EXPECT_EQ(EnableProblem::from_task_failure(std::make_exception_ptr(std::runtime_error("boom \"x\""))),
            EnableProblem::copy(R"(task panicked with message "boom \"x\"")"));
  EXPECT_EQ(EnableProblem::from_task_failure(std::make_exception_ptr(42)), EnableProblem::copy("task panicked"));
  EXPECT_EQ(EnableProblem::from_task_failure(nullptr), EnableProblem::copy("task was cancelled"));
}

}  // namespace
}  // namespace velbrook::service
