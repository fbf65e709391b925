# Writes the build-version source OUTPUT for the checkout at SOURCE_DIR (cmake -P script).
# VERSION is the project's version; the commit is the checkout's abbreviated revision, with
# "-dirty" when tracked files differ from it. Without git, or outside a git checkout, the commit
# is "unknown".
if(NOT DEFINED VERSION OR VERSION STREQUAL "")
  message(FATAL_ERROR "write_build_version.cmake needs -DVERSION=<the project's version>")
endif()
set(version "${VERSION}")
set(commit "unknown")

if(GIT_EXECUTABLE)
  # Never take the index lock: other git commands may run in the same checkout.
  set(ENV{GIT_OPTIONAL_LOCKS} 0)
  # No tag may stand in for the revision: the version comes from the project alone.
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} describe --always --dirty
                          --abbrev=7 --exclude=*
                  OUTPUT_VARIABLE described RESULT_VARIABLE described_status
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(described_status EQUAL 0 AND NOT described STREQUAL "")
    set(commit "${described}")
  endif()
endif()

function(c_string out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

c_string(version_literal "${version}")
c_string(commit_literal "${commit}")
set(marker "// values: ${version_literal} ${commit_literal}")

if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" existing)
  string(FIND "${existing}" "${marker}\n" found)
  if(NOT found EQUAL -1)
    return()
  endif()
endif()

string(TIMESTAMP built "%d.%m.%Y %H:%M:%S")
file(WRITE "${OUTPUT}.tmp" "// Generated at build time; do not edit.
${marker}
#include \"agentconfig/version.h\"

namespace rfid_agent::agentconfig {

const char* const VVersion = ${version_literal};
const char* const VCommit = ${commit_literal};
const char* const VDate = \"${built}\";

}  // namespace rfid_agent::agentconfig
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
