# The Windows build compiles GoogleTest itself (cmake/windows/deps.cmake) instead of
# finding an installed one.
if(TARGET GTest::gtest AND TARGET GTest::gtest_main AND TARGET GTest::gmock)
  set(GTest_FOUND TRUE)
  set(GTEST_FOUND TRUE)
else()
  set(GTest_FOUND FALSE)
endif()
