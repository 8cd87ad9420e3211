# Runs the build's include check over the real project with one more source
# (PROBE) given to one real target (TARGET), and expects it to fail with a
# message matching EXPECT.
#   cmake -DMANIFEST=<build>/layers/manifest.cmake -DTARGET=<t> -DPROBE=<file>
#         -DEXPECT=<regex> -DWORK=<scratch folder> -P RunLayerProbe.cmake
get_filename_component(name "${PROBE}" NAME_WE)
set(copy "${WORK}/${name}.manifest.cmake")
file(READ "${MANIFEST}" manifest)
file(WRITE "${copy}" "${manifest}list(APPEND _TL_SOURCES_${TARGET} \"${PROBE}\")\n")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -DTARNWICK_LAYER_MANIFEST=${copy}
          -P "${CMAKE_CURRENT_LIST_DIR}/../LayerCheck.cmake"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(REMOVE "${copy}")
string(REGEX REPLACE "[ \t\r\n]+" " " said "${out}${err}")
if(rc EQUAL 0)
  message(FATAL_ERROR "${name} given to ${TARGET} passed the layer check")
elseif(NOT said MATCHES "${EXPECT}")
  message(FATAL_ERROR "${name}: failed, but not for the expected reason /${EXPECT}/:\n${out}${err}")
endif()
