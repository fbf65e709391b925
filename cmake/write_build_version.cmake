# Writes the build-version source OUTPUT for the checkout at SOURCE_DIR (cmake -P script).
# Without git, or outside a git checkout, the values are v0.0.0-dev and unknown.
set(version "v0.0.0-dev")
set(commit "unknown")

if(GIT_EXECUTABLE)
  # Never take the index lock: other git commands may run in the same checkout.
  set(ENV{GIT_OPTIONAL_LOCKS} 0)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} describe --tags --always --dirty
                  OUTPUT_VARIABLE described RESULT_VARIABLE described_status
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(described_status EQUAL 0 AND NOT described STREQUAL "")
    set(version "${described}")
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --short HEAD
                  OUTPUT_VARIABLE revision RESULT_VARIABLE revision_status
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(revision_status EQUAL 0 AND NOT revision STREQUAL "")
    set(commit "${revision}")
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
