# Runs the exports-trie fuzz twice from one seed and requires both runs to pass with the same assertion count.
# Usage: cmake -DPROGRAM=<testLibZorTools> -DSEED=<seed> -DITERATIONS=<count> -P FuzzTrieRepeatable.cmake
foreach(variable PROGRAM SEED ITERATIONS)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "FuzzTrieRepeatable.cmake needs -D${variable}=...")
    endif()
endforeach()

foreach(run first second)
    execute_process(COMMAND ${PROGRAM} --fuzz-trie ${SEED} ${ITERATIONS}
        RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "${run} run ended with status ${status}:\n${output}${errors}")
    endif()
    if(NOT output MATCHES "Ran ([0-9]+) assertions, 0 failed")
        message(FATAL_ERROR "${run} run printed no passing summary:\n${output}")
    endif()
    set(${run}Count ${CMAKE_MATCH_1})
endforeach()

if(NOT firstCount EQUAL secondCount)
    message(FATAL_ERROR "seed ${SEED} ran ${firstCount} assertions, then ${secondCount}")
endif()
message(STATUS "seed ${SEED}: ${firstCount} assertions in both runs")
