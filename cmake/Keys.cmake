# The loader's two cipher keys are build settings. They are checked here for length and alphabet
# and reach the code only through a header generated into the build tree; they are never
# written into a source file and never printed.
set(QMX_STORED_COPY_KEY "Qx7" CACHE STRING "Key of the stored copies: 3 letters or digits")
set(QMX_SCRAMBLE_KEY "Zr4mK9pQ2vLw8sNc6tYb3hJd5fGx1aEu" CACHE STRING
    "Key that scrambles the working copies after use: 32 letters or digits")
mark_as_advanced(QMX_STORED_COPY_KEY QMX_SCRAMBLE_KEY)

function(qmx_check_key var length)
  string(LENGTH "${${var}}" actual)
  if(NOT actual EQUAL ${length})
    message(FATAL_ERROR "${var} must be ${length} characters long (it has ${actual})")
  endif()
  if(NOT "${${var}}" MATCHES "^[A-Za-z0-9]+$")
    message(FATAL_ERROR "${var} must consist of letters and digits only")
  endif()
endfunction()
qmx_check_key(QMX_STORED_COPY_KEY 3)
qmx_check_key(QMX_SCRAMBLE_KEY 32)

configure_file(${CMAKE_CURRENT_LIST_DIR}/QmxKeys.h.in ${CMAKE_BINARY_DIR}/generated/QmxKeys.h @ONLY)
add_library(qmx_keys INTERFACE)
target_include_directories(qmx_keys INTERFACE ${CMAKE_BINARY_DIR}/generated)
