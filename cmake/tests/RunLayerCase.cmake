# Configures the miniature in layers/ with one deliberate mistake (CASE) and
# checks the layer check's verdict: EXPECT is "ok" for a clean configure, or a
# regular expression the failure must print.
#   cmake -DCASE=<case> -DEXPECT=<ok|regex> -DWORK=<scratch folder> -P RunLayerCase.cmake
set(work "${WORK}/${CASE}")
file(REMOVE_RECURSE "${work}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${CMAKE_CURRENT_LIST_DIR}/layers" -B "${work}" -DCASE=${CASE}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(REMOVE_RECURSE "${work}")
string(REGEX REPLACE "[ \t\r\n]+" " " said "${out}${err}")
if(EXPECT STREQUAL "ok")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "case ${CASE}: a clean graph failed the layer check:\n${out}${err}")
  endif()
elseif(rc EQUAL 0)
  message(FATAL_ERROR "case ${CASE}: the mistake passed the layer check")
elseif(NOT said MATCHES "${EXPECT}")
  message(FATAL_ERROR "case ${CASE}: failed, but not for the expected reason /${EXPECT}/:\n${out}${err}")
endif()
