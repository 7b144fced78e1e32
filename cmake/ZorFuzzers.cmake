# How every libFuzzer target is built and given a short run under CTest. Included once, before the folders that
# hold fuzzers.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "ZOR_FUZZ needs clang for libFuzzer; configure with the fuzz preset")
endif()

set(ZOR_FUZZ_FLAGS -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)

# zor_add_fuzzer(NAME SEEDS [SOURCES ...] LIBRARIES ...): NAME.cpp and any further sources, linked with the
# libraries; SEEDS a folder beside NAME.cpp. New inputs go to the build tree; the checked-in seeds are only read.
function(zor_add_fuzzer name seeds)
    cmake_parse_arguments(PARSE_ARGV 2 fuzzer "" "" "SOURCES;LIBRARIES")
    add_executable(${name} ${name}.cpp ${fuzzer_SOURCES})
    target_compile_options(${name} PRIVATE ${ZOR_FUZZ_FLAGS})
    target_link_options(${name} PRIVATE ${ZOR_FUZZ_FLAGS})
    target_link_libraries(${name} PRIVATE ${fuzzer_LIBRARIES} zor_warnings)
    set(workCorpus ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
    file(MAKE_DIRECTORY ${workCorpus})
    add_test(NAME ${name}
        COMMAND ${name} -max_total_time=30 -timeout=5 -rss_limit_mb=2048 -print_final_stats=1
            ${workCorpus} ${CMAKE_CURRENT_SOURCE_DIR}/${seeds})
    set_tests_properties(${name} PROPERTIES TIMEOUT 120 LABELS slow)
endfunction()
