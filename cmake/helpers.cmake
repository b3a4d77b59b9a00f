# One test executable per *_test.cpp file, so that one component's tests build on their own.
function(nerio2_add_tests dir)
    cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
    file(GLOB files CONFIGURE_DEPENDS ${dir}/*_test.cpp)
    foreach(f ${files})
        get_filename_component(name ${f} NAME_WE)
        add_executable(${name} ${f})
        target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
        gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                             PROPERTIES TIMEOUT 240)
    endforeach()
endfunction()
