/*
 * Checks that the developer password falls back to a built-in default when its variable is unset
 * or empty, and otherwise keeps the value exactly, spaces included. It also checks that the
 * calibration base address always ends in exactly one slash. ScopedEnv sets or removes a variable
 * and puts back its earlier state when it is destroyed, so each block leaves the environment as it
 * found it.
 */
#include "services/config/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace thraxel::config {
namespace {

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The earlier value is copied into a string because a later setenv may invalidate the pointer
    // getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    // A null value removes the variable, while "" sets it to empty, which is a separate case.
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SettingsTest, DeveloperPassword) {
  {
    ScopedEnv env(kDeveloperPasswordVariable, nullptr);
    EXPECT_EQ(DeveloperPassword(), "quillomat");
  }
  {
    ScopedEnv env(kDeveloperPasswordVariable, "");
    // An empty value counts as unset.
    EXPECT_EQ(DeveloperPassword(), "quillomat");
  }
  {
    ScopedEnv env(kDeveloperPasswordVariable, " Secret ");
    // Any other value is used untrimmed.
    EXPECT_EQ(DeveloperPassword(), " Secret ");
  }
}

TEST(SettingsTest, CalibrationBaseAddressEndsWithASlash) {
  {
    ScopedEnv env(kCalibrationBaseAddressVariable, nullptr);
    EXPECT_EQ(CalibrationBaseAddress(), kDefaultCalibrationBaseAddress);
    EXPECT_EQ(CalibrationBaseAddress().back(), '/');
  }
  {
    ScopedEnv env(kCalibrationBaseAddressVariable, "http://127.0.0.1:8080/cal");
    // A slash is appended only when it is missing and is never doubled.
    EXPECT_EQ(CalibrationBaseAddress(), "http://127.0.0.1:8080/cal/");
  }
  {
    ScopedEnv env(kCalibrationBaseAddressVariable, "http://127.0.0.1:8080/cal/");
    EXPECT_EQ(CalibrationBaseAddress(), "http://127.0.0.1:8080/cal/");
  }
}

}  // namespace
}  // namespace thraxel::config
