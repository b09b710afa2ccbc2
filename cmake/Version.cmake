# The project's version (project(VERSION) in CMakeLists.txt) is the only one: the version resources
# and manifests of the loader and the upgrade program take it from here, and scripts/release.sh
# names the archive after it.
set(QMX_VERSION_DIR ${CMAKE_BINARY_DIR}/generated/version)
# Windows versions have four parts; the fourth is always 0.
set(QMX_VERSION4 "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
file(CONFIGURE OUTPUT ${QMX_VERSION_DIR}/QmxVersion.h CONTENT
"// Generated at configure time from the project's version.
#pragma once
#define QMX_VERSION_MAJOR ${PROJECT_VERSION_MAJOR}
#define QMX_VERSION_MINOR ${PROJECT_VERSION_MINOR}
#define QMX_VERSION_PATCH ${PROJECT_VERSION_PATCH}
#define QMX_VERSION_STRING \"${QMX_VERSION4}\"
")
configure_file(${PROJECT_SOURCE_DIR}/loader/QmxStart.manifest.in ${QMX_VERSION_DIR}/QmxStart.manifest @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/upgrade/QmxUpgrade.manifest.in ${QMX_VERSION_DIR}/QmxUpgrade.manifest @ONLY)
add_library(qmx_version INTERFACE)
target_include_directories(qmx_version INTERFACE ${QMX_VERSION_DIR})
