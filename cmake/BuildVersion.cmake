# Build-time version values of the programs (VVersion, VCommit, VDate).
#
# VVersion is the project's version (project(VERSION ...)), the one the packages and the manual
# page carry; VCommit the checkout's revision, marked "-dirty" when it has uncommitted changes.
# A small source in the build tree holds them. It is regenerated at every build, but rewritten
# only when the version or the commit changes, so an unchanged checkout costs one git call and
# neither a recompilation nor a relink. VDate is the time the file was last written: the first
# build, or the first build after the version or commit changed.
#
# One library holds them for every program (the agent and the simulators print the same block);
# only the programs link it, so a new commit relinks them and nothing else.
find_package(Git QUIET)

function(rfid_add_build_version_library name)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/generated/${name}.cpp)
  add_custom_target(${name}_source
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUTPUT=${output}
            -DVERSION=${PROJECT_VERSION}
            -DGIT_EXECUTABLE=${GIT_EXECUTABLE}
            -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/write_build_version.cmake
    BYPRODUCTS ${output}
    VERBATIM)
  add_library(${name} STATIC ${output})
  target_link_libraries(${name} PUBLIC rfid_version PRIVATE rfid_warnings)
  add_dependencies(${name} ${name}_source)
endfunction()
