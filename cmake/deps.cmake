# Third-party dependencies, all from Debian packages.
find_package(Threads REQUIRED)

# stb is header-only; add its own folder only (all of /usr/include would break a cross build).
find_path(STB_INCLUDE_DIR stb_image_write.h PATHS /usr/include/stb NO_CMAKE_FIND_ROOT_PATH REQUIRED)
add_library(stb_headers INTERFACE)
target_include_directories(stb_headers SYSTEM INTERFACE ${STB_INCLUDE_DIR})

if(NERIO2_BUILD_TESTS)
    find_package(GTest REQUIRED)
endif()
if(NERIO2_BUILD_BENCH)
    find_package(benchmark QUIET)
    if(NOT benchmark_FOUND)
        set(NERIO2_BUILD_BENCH OFF)
    endif()
endif()
