# Fails when a program or library of the build carries an empty entry in its run path. The dynamic loader takes an
# empty entry for the current directory: run from a folder that holds a library of the same name (libgcc_s.so.1),
# as root, the program would load that copy.
#   cmake -DFILES=a|b|c -P CheckRunPaths.cmake
string(REPLACE "|" ";" files "${FILES}")
foreach(file IN LISTS files)
    execute_process(COMMAND readelf --dynamic --wide ${file} OUTPUT_VARIABLE dynamic RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "readelf cannot read ${file}")
    endif()
    string(REGEX MATCHALL "\\((RUNPATH|RPATH)\\)[^[]*\\[[^]\n]*\\]" entries "${dynamic}")
    foreach(entry IN LISTS entries)
        string(REGEX REPLACE ".*\\[(.*)\\]" "\\1" path "${entry}")
        if(path STREQUAL "" OR path MATCHES "^:" OR path MATCHES ":$" OR path MATCHES "::")
            message(FATAL_ERROR "${file} has an empty entry in its run path \"${path}\"")
        endif()
        message(STATUS "${file}: ${path}")
    endforeach()
endforeach()
