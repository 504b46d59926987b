/*
 * Drives Logger through the VL_ macros into a CapturingLogHandler and checks every field of each
 * captured record. The tests also show that a logger's level filters records before their stream
 * operands are evaluated, that levels compare in severity order, and how logFileName joins a
 * module and a source file's base name.
 */
#include "veltrana/platform/log/Logger.h"

#include <gtest/gtest.h>

#include "platform/log/CapturingLogHandler.h"
#include "platform/log/Log.h"

namespace veltrana::platform {
namespace {

TEST(Logger, RecordsCarryModuleFileFunctionAndLine) {
  Logger logger("Veltrana.SDK", LogLevel::trace);
  CapturingLogHandler capture;
  logger.setHandler(capture.handler());
  // The macro sits on the next line, so its recorded line is one more than here.
  int line = __LINE__ + 1;
  VL_TRACE(logger) << "Hello " << 42;
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].label, "Veltrana.SDK");
  EXPECT_EQ(records[0].message, "Hello 42");
  EXPECT_EQ(records[0].level, LogLevel::trace);
  EXPECT_EQ(records[0].module, "VeltranaSDK");
  EXPECT_EQ(records[0].file, "VeltranaSDK/LoggerTest");
  EXPECT_EQ(records[0].line, line);
  // The enclosing function's name is recorded, and gtest runs a TEST body as a method named
  // TestBody.
  EXPECT_EQ(records[0].function, "TestBody");
}

TEST(Logger, LevelFiltersAndSkipsFormatting) {
  Logger logger("x", LogLevel::error);
  CapturingLogHandler capture;
  logger.setHandler(capture.handler());
  int formatted = 0;
  auto count = [&] { return ++formatted; };
  // This is below the error threshold, so count() never runs; the two calls that do run return 1
  // and 2.
  VL_INFO(logger) << count();
  VL_ERROR(logger) << count();
  VL_CRITICAL(logger) << count();
  EXPECT_EQ(formatted, 2);
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"1", "2"}));
  logger.setLevel(LogLevel::trace);
  // VL_LOG_FN records the given text as the function name, in place of the enclosing function.
  VL_LOG_FN(logger, trace, "save(_:forKey:)") << "t";
  EXPECT_EQ(capture.records().back().function, "save(_:forKey:)");
}

TEST(Logger, LevelsRiseInOrder) {
  const LogLevel order[] = {LogLevel::trace, LogLevel::debug, LogLevel::info, LogLevel::notice,
                            LogLevel::warning, LogLevel::error, LogLevel::critical};
  for (std::size_t i = 1; i < std::size(order); ++i) EXPECT_LT(order[i - 1], order[i]);
  EXPECT_EQ(logLevelName(LogLevel::notice), "notice");
}

TEST(Logger, FileNameIsModuleSlashBaseName) {
  // Directories and the extension are dropped, so only the base name follows the module.
  EXPECT_EQ(logFileName("VeltranaSDK", "/a/b/KeychainRepository.cpp"), "VeltranaSDK/KeychainRepository");
  EXPECT_EQ(logFileName("VeltranaAnalytics", "Analytics.cpp"), "VeltranaAnalytics/Analytics");
}

}  // namespace
}  // namespace veltrana::platform
