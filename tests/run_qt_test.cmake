# Runs one Qt Test program with its log in a file and then hands the log on to standard error, where CTest
# shows it: a Windows program has no file name for its standard error, and the tests keep standard output
# for what the program itself prints (which passes through as it is).
#   cmake -DPROGRAM=<exe> -DLOG=<file> [-DEMULATOR=<program|arguments>] [-DTARGET_PATH_PREFIX=Z:] -P run_qt_test.cmake
# EMULATOR runs a cross-built program (its list separated by "|"); TARGET_PATH_PREFIX is how that program
# reaches the build machine's LOG.
string(REPLACE "|" ";" emulator "${EMULATOR}")
file(REMOVE "${LOG}")
execute_process(COMMAND ${emulator} "${PROGRAM}" -o "${TARGET_PATH_PREFIX}${LOG},txt" RESULT_VARIABLE status)
if(EXISTS "${LOG}")
    file(READ "${LOG}" log_text)
    message(NOTICE "${log_text}")
endif()
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ended with status ${status}")
endif()
