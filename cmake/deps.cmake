# Third-party dependencies, all from Debian packages.
find_package(Threads REQUIRED)

# stb is header-only; add its own folder only (all of /usr/include would break a cross build).
find_path(STB_INCLUDE_DIR stb_image_write.h PATHS /usr/include/stb NO_CMAKE_FIND_ROOT_PATH REQUIRED)
add_library(stb_headers INTERFACE)
target_include_directories(stb_headers SYSTEM INTERFACE ${STB_INCLUDE_DIR})
add_library(nerio2::stb ALIAS stb_headers)

# nlohmann-json is header-only and included as <nlohmann/json.hpp>. Its parent folder is the
# system include folder, so the build offers a folder of its own that holds only a link to it.
find_path(NLOHMANN_JSON_DIR nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(NERIO2_JSON_INCLUDE ${CMAKE_BINARY_DIR}/_deps/nlohmann_json/include)
file(MAKE_DIRECTORY ${NERIO2_JSON_INCLUDE})
if(NOT EXISTS ${NERIO2_JSON_INCLUDE}/nlohmann/json.hpp)
    file(CREATE_LINK ${NLOHMANN_JSON_DIR}/nlohmann ${NERIO2_JSON_INCLUDE}/nlohmann SYMBOLIC)
endif()
add_library(nlohmann_json_headers INTERFACE)
target_include_directories(nlohmann_json_headers SYSTEM INTERFACE ${NERIO2_JSON_INCLUDE})

if(NERIO2_BUILD_TESTS)
    if(CMAKE_CROSSCOMPILING)
        # No prebuilt GoogleTest for the target: build Debian's packaged sources with the
        # cross toolchain (without this project's warning set) and offer the usual target names.
        set(NERIO2_GTEST_SRC /usr/src/googletest CACHE PATH "GoogleTest sources (package googletest)")
        if(NOT EXISTS ${NERIO2_GTEST_SRC}/CMakeLists.txt)
            message(FATAL_ERROR "GoogleTest sources not found in ${NERIO2_GTEST_SRC} (install googletest)")
        endif()
        set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
        set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
        set(BUILD_SHARED_LIBS OFF)
        add_subdirectory(${NERIO2_GTEST_SRC} ${CMAKE_BINARY_DIR}/_deps/googletest EXCLUDE_FROM_ALL SYSTEM)
        foreach(t gtest gtest_main gmock gmock_main)
            if(NOT TARGET GTest::${t})
                add_library(GTest::${t} ALIAS ${t})
            endif()
        endforeach()
        # Every Windows test program needs Winsock started before its first socket call, as
        # the programs' own main does: the test main here does that.
        set_property(TARGET gtest_main PROPERTY SOURCES
                     ${PROJECT_SOURCE_DIR}/platform/src/win32/gtest_main.cpp)
        target_link_libraries(gtest_main PUBLIC nerio2::platform)
    else()
        find_package(GTest REQUIRED)
    endif()
endif()
if(NERIO2_BUILD_BENCH)
    find_package(benchmark QUIET)
    if(NOT benchmark_FOUND)
        set(NERIO2_BUILD_BENCH OFF)
    endif()
endif()
