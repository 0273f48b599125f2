# Makes the man page tavrin.1 with help2man from the program's own --help and --version, so
# the page lists exactly the options of the build it is installed with. Run by the build:
#   cmake -DHELP2MAN=... -DPROGRAM=... -DINCLUDE=tavrin.h2m -DOUTPUT=tavrin.1 -P make_man_page.cmake
foreach(variable HELP2MAN PROGRAM INCLUDE OUTPUT)
  if(NOT ${variable})
    message(FATAL_ERROR "make_man_page.cmake needs -D${variable}=...")
  endif()
endforeach()

execute_process(
  COMMAND "${HELP2MAN}" --no-info --section=1 --include=${INCLUDE} "${PROGRAM}"
  OUTPUT_VARIABLE page
  ERROR_VARIABLE errors
  RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT page MATCHES "\n\\.SH DESCRIPTION")
  message(FATAL_ERROR "help2man could not make the man page from ${PROGRAM} --help "
                      "(status ${result}):\n${errors}")
endif()

# The usage line names the program as the Windows tool always has (scripts match that line);
# the page names the command as it is installed here.
string(REPLACE "Tavrin.exe" "tavrin" page "${page}")
file(WRITE "${OUTPUT}.new" "${page}")
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
