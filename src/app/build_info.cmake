# Build texts, taken at build time so that they name the build that made the
# binary, not the last configure:
# - the commit is read on every build; its header is rewritten only when the
#   commit changed, so an unchanged tree rebuilds nothing;
# - the date is taken whenever the executable is relinked because one of the
#   given inputs changed (the commit header among them), and kept otherwise.
set(ORVATEL_BUILD_INFO_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/write_build_info.cmake)

# orvatel_build_info(TARGET DIR INPUT...): DIR/build_info.h (kGitCommit of
# the source tree's HEAD) for TARGET, and DIR/build_date.cpp (kBuildDate),
# compiled into TARGET and retaken whenever an INPUT changes.
function(orvatel_build_info target dir)
  set(header ${dir}/build_info.h)
  set(date_source ${dir}/build_date.cpp)
  add_custom_target(${target}_commit
    COMMAND ${CMAKE_COMMAND} -DWHAT=commit -DOUT=${header} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
            -P ${ORVATEL_BUILD_INFO_SCRIPT}
    BYPRODUCTS ${header} VERBATIM)
  add_custom_command(OUTPUT ${date_source}
    COMMAND ${CMAKE_COMMAND} -DWHAT=date -DOUT=${date_source} -P ${ORVATEL_BUILD_INFO_SCRIPT}
    DEPENDS ${header} ${ORVATEL_BUILD_INFO_SCRIPT} ${ARGN} VERBATIM)
  target_sources(${target} PRIVATE ${date_source})
  target_include_directories(${target} PRIVATE ${dir})
  add_dependencies(${target} ${target}_commit)
endfunction()
