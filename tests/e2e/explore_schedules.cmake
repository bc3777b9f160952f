# A seed keeps its schedule when a kind of fault is appended to the
# explorer's table: the schedules of seeds FIRST to FIRST+COUNT-1 drawn by
# PLAIN and by APPENDED (the same explorer with a kind "appended" at the end
# of its table) are the same once the appended kind's own faults are left
# out, and the appended kind is drawn in some of them.
foreach(which PLAIN APPENDED)
  execute_process(COMMAND ${${which}} ${FIRST} ${COUNT} OUTPUT_VARIABLE ${which}_OUT RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${${which}} failed: ${status}")
  endif()
endforeach()
string(REGEX MATCHALL "\n  [^\n]*: appended[^\n]*" drawn "${APPENDED_OUT}")
list(LENGTH drawn count)
if(count EQUAL 0)
  message(FATAL_ERROR "the appended kind was never drawn in seeds ${FIRST} on: the check shows nothing")
endif()
string(REGEX REPLACE "\n  [^\n]*: appended[^\n]*" "" without "${APPENDED_OUT}")
if(NOT without STREQUAL PLAIN_OUT)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/schedules-plain.txt "${PLAIN_OUT}")
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/schedules-appended.txt "${APPENDED_OUT}")
  message(FATAL_ERROR "appending a kind changed the schedules of other kinds: compare schedules-plain.txt and schedules-appended.txt")
endif()
message(STATUS "${count} faults of the appended kind; every other fault of seeds ${FIRST} on drawn the same")
