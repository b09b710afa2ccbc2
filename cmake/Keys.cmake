# The loader's keys are build settings. They are checked here for length and alphabet and reach
# the code only through a header generated into the build tree; they are never written into a
# source file and never printed.
#
# Every key setting has a demo value from this repository, so that a fresh clone builds and its
# tests run. A release must not carry those by mistake: each key setting says here what its demo
# value is, and the names of the settings still at their demo values are kept in the cache as
# QMX_DEMO_KEY_SETTINGS, which scripts/release.sh reads.

# Notes whether the setting var holds its demo value: the same text or, for a setting that names a
# file, a file with the same contents. Callable from any folder of the project.
function(qmx_demo_key var demo)
  set(value "${${var}}")
  set(is_demo FALSE)
  if(value STREQUAL demo)
    set(is_demo TRUE)
  elseif(IS_ABSOLUTE "${demo}" AND EXISTS "${demo}" AND NOT IS_DIRECTORY "${demo}"
         AND EXISTS "${value}" AND NOT IS_DIRECTORY "${value}")
    file(SHA256 "${demo}" demo_sum)
    file(SHA256 "${value}" value_sum)
    if(demo_sum STREQUAL value_sum)
      set(is_demo TRUE)
    endif()
  endif()
  if(is_demo)
    set_property(GLOBAL APPEND PROPERTY QMX_DEMO_KEY_SETTINGS ${var})
  endif()
endfunction()

set(demo_stored_copy_key "Qx7")
set(demo_scramble_key "Zr4mK9pQ2vLw8sNc6tYb3hJd5fGx1aEu")
set(QMX_STORED_COPY_KEY "${demo_stored_copy_key}" CACHE STRING "Key of the stored copies: 3 letters or digits")
set(QMX_SCRAMBLE_KEY "${demo_scramble_key}" CACHE STRING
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

# One line per key setting and its demo value.
qmx_demo_key(QMX_STORED_COPY_KEY "${demo_stored_copy_key}")
qmx_demo_key(QMX_SCRAMBLE_KEY "${demo_scramble_key}")

if(QMX_STORED_COPY_KEY STREQUAL demo_stored_copy_key)
  set(QMX_STORED_COPY_KEY_IS_DEMO_CPP true)
else()
  set(QMX_STORED_COPY_KEY_IS_DEMO_CPP false)
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/QmxKeys.h.in ${CMAKE_BINARY_DIR}/generated/QmxKeys.h @ONLY)
add_library(qmx_keys INTERFACE)
target_include_directories(qmx_keys INTERFACE ${CMAKE_BINARY_DIR}/generated)

# Stored once the whole project has been read, so that key settings noted in other folders count.
function(qmx_store_demo_key_settings)
  get_property(settings GLOBAL PROPERTY QMX_DEMO_KEY_SETTINGS)
  set(QMX_DEMO_KEY_SETTINGS "${settings}" CACHE INTERNAL
      "Key settings that still hold the repository's demo values")
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL qmx_store_demo_key_settings)
