# Installs a build into a fresh prefix, builds the consumer project against that prefix alone, and runs it:
#   cmake -DBUILD_DIR=... -DCONSUMER_SOURCE=... -DWORK_DIR=... -DGENERATOR=... -DCXX=... [-DCXX_FLAGS=...] -P InstallConsumer.cmake
foreach(variable BUILD_DIR CONSUMER_SOURCE WORK_DIR GENERATOR CXX)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "InstallConsumer.cmake needs -D${variable}=...")
    endif()
endforeach()

function(run what)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${what} failed (${result}):\n${out}\n${err}")
    endif()
    set(output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run("Installing the build" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(installed bin/zorcorpse lib/libZorCorpse.so lib/libZorSnapshotDetails.so lib/libZorStacks.so
        lib/libZorPythonStacks.so lib/libZorMach.so lib/libVantrel.so libexec/zor-corpse-tracer
        include/corpse/CorpseSnapshot.h include/details/SnapshotDetails.h include/stacks/Unwinder.h
        include/pystacks/PythonStacks.h include/kiv/RefPtr.h include/mach/mach.h lib/cmake/ZorCorpse/ZorCorpseConfig.cmake)
    if(NOT EXISTS ${prefix}/${installed})
        message(FATAL_ERROR "The install has no ${installed}")
    endif()
endforeach()
# The libraries' own headers are not their API.
foreach(private include/corpse/BudgetedMemory.h include/corpse/ElfImage.h include/corpse/ElfImageList.h
        include/corpse/Symbol.h include/stacks/UnwindSession.h include/pystacks/InterpreterWalker.h lib/zor-corpse-tracer)
    if(EXISTS ${prefix}/${private})
        message(FATAL_ERROR "The install has ${private}, which is not for its users")
    endif()
endforeach()

run("Configuring the consumer" ${CMAKE_COMMAND} -S ${CONSUMER_SOURCE} -B ${WORK_DIR}/build -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
run("Building the consumer" ${CMAKE_COMMAND} --build ${WORK_DIR}/build)

# The consumer finds the tracer beside the installed Mach layer.
run("Running the consumer" ${WORK_DIR}/build/consumer)
if(NOT output STREQUAL "threads: 2\nother thread's stack: complete\n")
    message(FATAL_ERROR "The consumer printed \"${output}\", not its 2 threads and the other one's whole stack")
endif()
run("Running the installed zorcorpse" ${prefix}/bin/zorcorpse --help)
message(STATUS "The consumer built against ${prefix} and saw its 2 threads and the other one's stack")
