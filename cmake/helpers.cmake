# One test executable per *_test.cpp file, so that one component's tests build on their own.
# Target names get the component's folder name as prefix (app/tests/x_test.cpp -> app_x_test).
function(nerio2_add_tests dir)
    cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
    get_filename_component(parent ${dir} DIRECTORY)
    get_filename_component(prefix ${parent} NAME)
    string(TOLOWER ${prefix} prefix)
    file(GLOB files CONFIGURE_DEPENDS ${dir}/*_test.cpp)
    foreach(f ${files})
        get_filename_component(name ${f} NAME_WE)
        set(target ${prefix}_${name})
        add_executable(${target} ${f})
        target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
        gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                             PROPERTIES TIMEOUT 240)
    endforeach()
endfunction()
