# The fuzz targets' functions as a library: the fuzz build links them into
# libFuzzer executables, the ordinary test build into the regression test.
if(NOT TARGET tarn_fuzz_targets)
  file(GLOB FUZZ_TARGET_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/targets/*.cpp)
  add_library(tarn_fuzz_targets STATIC ${FUZZ_TARGET_SOURCES})
  # The proxy's client handling lives in the sandbox library's private headers.
  target_include_directories(tarn_fuzz_targets PUBLIC ${CMAKE_CURRENT_LIST_DIR}
                             PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../kvo_sandbox/src)
  target_link_libraries(tarn_fuzz_targets PUBLIC tarn_core)
endif()
