// Libraries opened at run time: functions found across the opened ones, and
// a missing library or function told rather than ending the program.
#include <gtest/gtest.h>

#include <string>

#include "platform/shared_library.h"

using zant::platform::SharedLibraries;

TEST(SharedLibraries, FindsFunctionsAcrossTheOpenedLibrariesAndTellsWhatIsMissing) {
  SharedLibraries libs;
  std::string error;
  ASSERT_TRUE(libs.open({"libz.so.1", "libm.so.6"}, error)) << error;
  // From the second library, and callable.
  auto cosine = reinterpret_cast<double (*)(double)>(libs.find("cos", error));
  ASSERT_NE(cosine, nullptr) << error;
  EXPECT_EQ(cosine(0.0), 1.0);
  EXPECT_NE(libs.find("zlibVersion", error), nullptr);

  error.clear();
  EXPECT_EQ(libs.find("zant_no_such_function", error), nullptr);
  EXPECT_NE(error.find("zant_no_such_function"), std::string::npos) << error;

  SharedLibraries missing;
  error.clear();
  EXPECT_FALSE(missing.open({"libm.so.6", "libzant-no-such-library.so.9"}, error));
  EXPECT_NE(error.find("libzant-no-such-library.so.9"), std::string::npos) << error;
  // What was opened before the missing one stays usable.
  EXPECT_NE(missing.find("cos", error), nullptr);
}
