# Installing Zor::Corpse for other projects: the library with its headers, what only Linux knows about its
# snapshots (libZorSnapshotDetails.so with its headers), the stacks library on top of them (libZorStacks.so, which
# links elfutils' libdw privately), the Python stacks library on top of that (libZorPythonStacks.so), the framework
# library they stand on
# (libVantrel.so with the Kiv headers), the Mach layer (libZorMach.so with its headers; its tracer helper installs
# itself under libexec), and a CMake package, so that another project builds against it with
#
#     find_package(ZorCorpse REQUIRED)
#     target_link_libraries(app PRIVATE Zor::Corpse)    # or Zor::Stacks for threads' call stacks,
#                                                       # Zor::PythonStacks for CPython's frames among them
#
# Included from the top level once every target exists.
include(CMakePackageConfigHelpers)

set(ZOR_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ZorCorpse)

# The names other projects use: Zor::Corpse, Zor::SnapshotDetails, Zor::Stacks, Zor::PythonStacks, Zor::Mach,
# Zor::Vantrel.
set_target_properties(ZorCorpse PROPERTIES EXPORT_NAME Corpse)
set_target_properties(ZorStacks PROPERTIES EXPORT_NAME Stacks)
set_target_properties(ZorPythonStacks PROPERTIES EXPORT_NAME PythonStacks)
set_target_properties(ZorMach PROPERTIES EXPORT_NAME Mach)
set_target_properties(Vantrel PROPERTIES EXPORT_NAME Vantrel)
set_target_properties(ZorSnapshotDetails PROPERTIES EXPORT_NAME SnapshotDetails)
# The headers are C++20 wherever they are included.
target_compile_features(ZorCorpse INTERFACE cxx_std_20)

# The headers keep the paths they are included by: <corpse/...>, <details/...>, <stacks/...>, <pystacks/...>,
# <kiv/...>, <mach/...>, <mach-o/...>, <sys/sysctl.h>. The libraries' are their public lists, nothing else of corpse/,
# stacks/ or pystacks/.
install(TARGETS ZorCorpse ZorSnapshotDetails ZorStacks ZorPythonStacks ZorMach Vantrel EXPORT ZorCorpseTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/kiv/include/ ${PROJECT_SOURCE_DIR}/platform/mach/include/
    ${PROJECT_SOURCE_DIR}/platform/details/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT ZorCorpseTargets NAMESPACE Zor:: DESTINATION ${ZOR_PACKAGE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ZorCorpseConfig.cmake.in
    ${CMAKE_BINARY_DIR}/ZorCorpseConfig.cmake INSTALL_DESTINATION ${ZOR_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/ZorCorpseConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/ZorCorpseConfig.cmake ${CMAKE_BINARY_DIR}/ZorCorpseConfigVersion.cmake
    DESTINATION ${ZOR_PACKAGE_DIR})
