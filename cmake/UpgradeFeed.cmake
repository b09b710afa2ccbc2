# Where installations find the publisher's update feed: a build setting like the keys. Empty (the
# default): nothing checks for updates, and the loader and QMX Upgrade behave as without a feed.
# Otherwise the feed file's http:// or https:// address, a file:// address or a path (a share's
# UNC path included). The feed's signature is checked against QMX_UPGRADE_PUBLIC_KEY either way.
set(QMX_UPGRADE_FEED_URL "" CACHE STRING
    "Address of the update feed (feed.txt that qmxtool publish writes); empty: no update checks")

string(ASCII 1 first_control)
string(ASCII 31 last_control)
string(ASCII 127 delete_char)
if(QMX_UPGRADE_FEED_URL MATCHES "[${first_control}-${last_control}${delete_char}]")
  message(FATAL_ERROR "QMX_UPGRADE_FEED_URL holds a control character")
endif()
string(LENGTH "${QMX_UPGRADE_FEED_URL}" feed_length)
if(feed_length GREATER 2000)
  message(FATAL_ERROR "QMX_UPGRADE_FEED_URL is longer than 2000 characters")
endif()
if(QMX_UPGRADE_FEED_URL MATCHES "^[A-Za-z][A-Za-z0-9+.-]*://" AND NOT QMX_UPGRADE_FEED_URL MATCHES "^([Hh][Tt][Tt][Pp][Ss]?|[Ff][Ii][Ll][Ee])://")
  message(FATAL_ERROR "QMX_UPGRADE_FEED_URL: only http://, https:// and file:// addresses, or a path, name a feed")
endif()
if(QMX_UPGRADE_FEED_URL MATCHES "^[Hh][Tt][Tt][Pp]://")
  message(WARNING "QMX_UPGRADE_FEED_URL is a plain http:// address: the feed and its packages are signed, "
                  "but an https:// address also hides what installations ask for")
endif()

# How often the loader lets QMX Upgrade look for updates in the background, in hours (default a
# day; 0: at every start of QMX). A build setting beside the feed's address, not a setting on each
# PC: the publisher knows how often it publishes and what its server can take, and the loader
# reads no configuration of its own.
set(QMX_UPGRADE_CHECK_HOURS 24 CACHE STRING "Hours between two update checks that the loader starts (0: every start)")
if(NOT QMX_UPGRADE_CHECK_HOURS MATCHES "^[0-9]+$" OR QMX_UPGRADE_CHECK_HOURS GREATER 8760)
  message(FATAL_ERROR "QMX_UPGRADE_CHECK_HOURS must be a whole number of hours from 0 to 8760 (a year)")
endif()

# A C++ string literal of the address: backslashes (a UNC path) and quotes escaped.
string(REPLACE "\\" "\\\\" QMX_UPGRADE_FEED_URL_CPP "${QMX_UPGRADE_FEED_URL}")
string(REPLACE "\"" "\\\"" QMX_UPGRADE_FEED_URL_CPP "${QMX_UPGRADE_FEED_URL_CPP}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/QmxUpgradeFeed.h.in ${CMAKE_BINARY_DIR}/generated-feed/QmxUpgradeFeed.h @ONLY)
add_library(qmx_upgrade_feed INTERFACE)
target_include_directories(qmx_upgrade_feed INTERFACE ${CMAKE_BINARY_DIR}/generated-feed)
