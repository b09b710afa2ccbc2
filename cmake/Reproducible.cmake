# The same sources give the same files, wherever the source and build folders lie and whenever
# they are built: scripts/release.sh builds twice in different folders to prove it.
#
# Paths compiled in (debug information, __FILE__ in assertions) name the source folder as "." and
# the build folder as "build"; the build folder's map comes last, so that it wins for a build
# folder inside the source folder.
add_compile_options(
  -ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
  -ffile-prefix-map=${PROJECT_BINARY_DIR}=build)

# Static libraries without time stamps, owners or modes of their members.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcD <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qD <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_FINISH "<CMAKE_RANLIB> -D <TARGET>")
endforeach()

# The PE header's time stamp and the time stamps that objcopy writes come from SOURCE_DATE_EPOCH
# when it is set (scripts/release.sh sets it to its commit's time), otherwise from the clock.
