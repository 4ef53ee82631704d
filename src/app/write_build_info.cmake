cmake_policy(VERSION 3.25)
# cmake -DWHAT=commit -DOUT=header -DSOURCE_DIR=dir -P write_build_info.cmake
# cmake -DWHAT=date -DOUT=source -P write_build_info.cmake
# The commit is empty when the tree is not a git checkout.
if(WHAT STREQUAL "commit")
  execute_process(COMMAND git rev-parse --short HEAD
    WORKING_DIRECTORY ${SOURCE_DIR}
    OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    set(commit "")
  endif()
  set(text "#pragma once\n// Generated at build time.\ninline constexpr const char kGitCommit[] = \"${commit}\";\n// In the generated build_date.cpp of the executable.\nextern const char kBuildDate[];\n")
elseif(WHAT STREQUAL "date")
  string(TIMESTAMP date "%Y-%m-%d %H:%M:%S")
  set(text "// Generated when the executable is relinked.\nextern const char kBuildDate[];\nconst char kBuildDate[] = \"${date}\";\n")
else()
  message(FATAL_ERROR "WHAT must be commit or date")
endif()
# The commit header is touched only when it changes: its time stamp decides
# what is rebuilt. The date runs only when an input changed and always writes.
set(old "")
if(WHAT STREQUAL "commit" AND EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
