# cmake -DCTEST=<ctest> -DBUILD=<build folder> -P check_test_names.cmake
#
# Fails when a CTest name holds a printed test parameter: GoogleTest prints a parameter type
# without a printer as its raw bytes ("24-byte object <...>", heap addresses and padding
# included), which differ from run to run, so such names would change CTest's list of tests.
execute_process(COMMAND "${CTEST}" -N --test-dir "${BUILD}" OUTPUT_VARIABLE listing
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ctest -N in ${BUILD} failed (${status})")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(bad "")
foreach(line IN LISTS lines)
  if(line MATCHES "Test +#[0-9]+: " AND line MATCHES "GetParam\\(\\)|-byte object <")
    string(REGEX REPLACE "^ *Test +#[0-9]+: " "" name "${line}")
    list(APPEND bad "${name}")
  endif()
endforeach()
if(bad)
  list(LENGTH bad count)
  list(JOIN bad "\n  " shown)
  message(FATAL_ERROR "${count} test names hold a printed parameter, which may differ from "
          "run to run:\n  ${shown}")
endif()
