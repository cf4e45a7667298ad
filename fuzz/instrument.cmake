# The fuzz build: libFuzzer needs clang, and every library a fuzz target
# links carries the same instrumentation, so coverage guides the fuzzer
# through tarn's own code and the sanitizers watch all of it.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "TARN_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
# The GCC build holds the warning policy; clang's own extra warnings (such
# as libseccomp's compound-literal macros under -Wpedantic) are shown here
# but do not stop the fuzz build.
add_compile_options(-Wno-error)
