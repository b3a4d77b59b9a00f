# One test executable per listed *_test.cpp file, so that one component's tests build on their own.
#   nerio2_add_tests(<dir> TESTS <file>... [NO_PREFIX] [PREFIX name] [TIMEOUT s] [LIBS ...]
#                    [DEPENDS ...] [PROPERTIES ...])
# TESTS names the files in <dir>; a *_test.cpp there that is not named stops the configuration,
# so that a new test cannot be left unbuilt unnoticed.
# Target names get the component's folder name as prefix (app/tests/x_test.cpp -> app_x_test),
# or PREFIX, or none with NO_PREFIX. DEPENDS names programs a test starts as processes.
# PROPERTIES go to every discovered test; <TARGET> in them stands for the program's name.
# A variable <target>_LABELS set before the call adds one CTest label (browser, slow) to that
# program's tests, beside the labels of their folder.
function(nerio2_add_tests dir)
    cmake_parse_arguments(T "NO_PREFIX" "PREFIX;TIMEOUT" "TESTS;LIBS;DEPENDS;PROPERTIES" ${ARGN})
    if(NOT T_PREFIX)
        get_filename_component(parent ${dir} DIRECTORY)
        get_filename_component(T_PREFIX ${parent} NAME)
        string(TOLOWER ${T_PREFIX} T_PREFIX)
    endif()
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 240)
    endif()
    file(GLOB present CONFIGURE_DEPENDS RELATIVE ${dir} ${dir}/*_test.cpp)
    foreach(f ${present})
        if(NOT f IN_LIST T_TESTS)
            message(FATAL_ERROR "${dir}/${f} is not in the TESTS list of its nerio2_add_tests call")
        endif()
    endforeach()
    set(files)
    foreach(f ${T_TESTS})
        if(NOT EXISTS ${dir}/${f})
            message(FATAL_ERROR "nerio2_add_tests: ${dir}/${f} does not exist")
        endif()
        list(APPEND files ${dir}/${f})
    endforeach()
    foreach(f ${files})
        get_filename_component(name ${f} NAME_WE)
        if(T_NO_PREFIX)
            set(target ${name})
        else()
            set(target ${T_PREFIX}_${name})
        endif()
        add_executable(${target} ${f})
        target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
        if(T_DEPENDS)
            add_dependencies(${target} ${T_DEPENDS})
        endif()
        string(REPLACE "<TARGET>" "${target}" props "${T_PROPERTIES}")
        if(DEFINED ${target}_LABELS)
            list(APPEND props LABELS "${${target}_LABELS}")
        endif()
        # Parameterised cases are named by their suite's name generator; the printed parameter
        # value stays out of the test name (it can be a byte dump that changes between builds).
        gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                             PROPERTIES TIMEOUT ${T_TIMEOUT} ${props})
    endforeach()
endfunction()

# Gives every compiled target defined below <dir> the project's language level (C++20 without
# compiler extensions) and warning set, so a new library or program cannot miss them. Both are
# properties of the targets, not of the directory: third-party sources built in the tree live
# elsewhere and keep their own, and the installed package carries neither.
function(nerio2_link_warnings dir)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t ${targets})
        get_target_property(type ${t} TYPE)
        if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
            set_target_properties(${t} PROPERTIES CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON
                                                  CXX_EXTENSIONS OFF)
            set_property(TARGET ${t} APPEND PROPERTY LINK_LIBRARIES nerio2::warnings)
        endif()
    endforeach()
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(d ${subdirs})
        cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${d}" NORMALIZE inside)
        if(inside)
            nerio2_link_warnings(${d})
        endif()
    endforeach()
endfunction()
