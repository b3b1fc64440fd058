# Builds the page into OUT_DIR with Vite and touches STAMP (cmake -P script).
# Installs the page's packages from package-lock.json first when they are
# missing or stale (as scripts/install.sh does).
file(SHA256 ${WEB_DIR}/package-lock.json lock_sum)
set(lock_mark ${WEB_DIR}/node_modules/.quorvel-lock)
set(installed "")
if(EXISTS ${lock_mark})
  file(READ ${lock_mark} installed)
  string(STRIP "${installed}" installed)
endif()
if(NOT EXISTS ${WEB_DIR}/node_modules/.bin/vite OR NOT installed STREQUAL lock_sum)
  message(STATUS "Installing the page's packages (npm ci)")
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund --ignore-scripts
                  WORKING_DIRECTORY ${WEB_DIR} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${WEB_DIR}: ${rc}")
  endif()
  file(WRITE ${lock_mark} "${lock_sum}\n")
endif()
execute_process(COMMAND ${NPM} run build -- --outDir ${OUT_DIR} --emptyOutDir --logLevel warn
                WORKING_DIRECTORY ${WEB_DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the page build failed: ${rc}")
endif()
file(TOUCH ${STAMP})
