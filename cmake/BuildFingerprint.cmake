# Writes the build fingerprint (source commit and build date) to OUTPUT. Runs at every
# build, not only when CMake configures, so a rebuild after a commit carries the new
# commit; the file is rewritten only when the commit changed, so an unchanged checkout
# recompiles nothing. FIXED_COMMIT / FIXED_DATE, when given, are used as they are.
if(DEFINED FIXED_COMMIT)
  set(commit "${FIXED_COMMIT}")
else()
  execute_process(COMMAND git rev-parse --short=12 HEAD
                  WORKING_DIRECTORY "${SOURCE_DIR}"
                  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE status ERROR_QUIET)
  if(NOT status EQUAL 0)
    set(commit "")
  endif()
endif()

set(marker "// commit: ${commit}")
if(EXISTS "${OUTPUT}" AND NOT DEFINED FIXED_DATE)
  file(STRINGS "${OUTPUT}" first LIMIT_COUNT 1)
  if(first STREQUAL marker)
    return()
  endif()
endif()

if(DEFINED FIXED_DATE)
  set(date "${FIXED_DATE}")
else()
  # UTC, fixed width from the year down: string order is time order.
  string(TIMESTAMP date "%Y-%m-%dT%H:%M:%SZ" UTC)
endif()
file(WRITE "${OUTPUT}.new" "${marker}
#include \"Platform/BuildConstants.h\"

namespace BuildConstants {
const char *const buildCommit = \"${commit}\";
const char *const buildDate = \"${date}\";
}
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
