# The include half of the layer check, usable at configure time (included by
# Layers.cmake) and at build time (cmake -DTARNWICK_LAYER_MANIFEST=<file> -P
# LayerCheck.cmake), so that a wrong #include fails the build even when no
# CMakeLists.txt changed.
#
# The manifest (written by tarnwick_check_layers) gives, per checked target:
#   _TL_AREA_<t>      its area (core, kit, agents, platform, sleep-helper, app)
#   _TL_PURE_<t>      ON when it may use neither Qt nor any OS library
#   _TL_SOURCES_<t>   its source files (absolute)
#   _TL_CLOSURE_<t>   the project targets it links, directly or not
#   _TL_DIRS_<t>      the include folders it compiles with: its own, then its closure's
# and for the whole project:
#   _TL_TARGETS       the checked targets
#   _TL_OWNER_<file>  the target that owns a source or a header beside one
#   _TL_ALL_DIRS      every include folder a project target exports
#   _TL_ALLOWED_<area> the areas an area may include from
#
# A file owned by another target may be included only when that target is in
# the includer's closure. A header owned by no target is scanned as part of
# whoever includes it, and must lie in an area the includer may use.

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()

# Headers that only the platform layer's implementations may include.
set(_TL_OS_HEADERS "^(X11|xcb|dbus|systemd|avahi-[a-z]+|pulse|libsecret|security|bluetooth|qrencode)/")
# The sleep helper runs as root without Qt and talks to logind itself, through
# sd-bus; no other OS header is its to use.
set(_TL_SLEEP_HELPER_HEADERS "^systemd/sd-bus")
# Qt's headers: <QWidget>, <QtCore/...>, <QtWidgets>.
set(_TL_QT_HEADERS "^(Q[A-Z][A-Za-z]*|Qt[A-Za-z]+(/.*)?)$")
# FFmpeg's headers (<libswscale/swscale.h>, <libavutil/...>): media work, as
# Qt Multimedia's, for the targets that may use Qt, never for a pure one.
set(_TL_FFMPEG_HEADERS "^(libav[a-z]*|libsw[a-z]*|libpostproc)/")

function(_tl_area_of path out)
  file(RELATIVE_PATH rel "${_TL_ROOT}" "${path}")
  string(REGEX MATCH "^[^/]+" area "${rel}")
  set(${out} "${area}" PARENT_SCOPE)
endfunction()

# Appends the violations of target <t> to the list named <errors_var>, and
# the files it read to the list named <files_var>.
function(_tl_scan_target t errors_var files_var)
  set(found "")
  set(seen "")
  set(queue ${_TL_SOURCES_${t}})
  while(queue)
    list(POP_FRONT queue file)
    if(file IN_LIST seen)
      continue()
    endif()
    list(APPEND seen "${file}")
    if(NOT EXISTS "${file}")
      continue()
    endif()
    get_filename_component(here "${file}" DIRECTORY)
    file(RELATIVE_PATH where "${_TL_ROOT}" "${file}")
    file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(line IN LISTS lines)
      if(line MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
        set(name "${CMAKE_MATCH_1}")
        set(resolved "")
        foreach(dir IN ITEMS "${here}" ${_TL_DIRS_${t}})
          if(EXISTS "${dir}/${name}" AND NOT IS_DIRECTORY "${dir}/${name}")
            cmake_path(SET resolved NORMALIZE "${dir}/${name}")
            break()
          endif()
        endforeach()
        if(NOT resolved)
          # Not reachable through the target's own dependencies: only an
          # error when another project target would have provided it.
          foreach(dir IN LISTS _TL_ALL_DIRS)
            if(EXISTS "${dir}/${name}" AND NOT IS_DIRECTORY "${dir}/${name}")
              cmake_path(SET other NORMALIZE "${dir}/${name}")
              set(whose "${_TL_OWNER_${other}}")
              if(NOT whose)
                _tl_area_of("${other}" whose)
                set(whose "the ${whose} layer")
              endif()
              list(APPEND found "${t}: ${where} includes \"${name}\" from ${whose}, which ${t} does not link")
              break()
            endif()
          endforeach()
          continue()
        endif()
        set(owner "${_TL_OWNER_${resolved}}")
        if(owner STREQUAL t)
          list(APPEND queue "${resolved}")
        elseif(owner)
          if(NOT owner IN_LIST _TL_CLOSURE_${t})
            list(APPEND found "${t}: ${where} includes \"${name}\" from ${owner}, which ${t} does not link")
          endif()
        else()
          _tl_area_of("${resolved}" area)
          if(NOT area IN_LIST _TL_ALLOWED_${_TL_AREA_${t}})
            list(APPEND found "${t}: ${where} includes \"${name}\" from the ${area} layer, which the ${_TL_AREA_${t}} layer may not use")
          else()
            list(APPEND queue "${resolved}")
          endif()
        endif()
      elseif(line MATCHES "#[ \t]*include[ \t]*<([^>]+)>")
        set(name "${CMAKE_MATCH_1}")
        if(_TL_PURE_${t} AND name MATCHES "${_TL_QT_HEADERS}")
          list(APPEND found "${t}: ${where} includes <${name}>, but ${t} must not use Qt")
        elseif(_TL_PURE_${t} AND name MATCHES "${_TL_FFMPEG_HEADERS}")
          list(APPEND found "${t}: ${where} includes <${name}>, but ${t} must not use FFmpeg")
        elseif(NOT _TL_AREA_${t} STREQUAL "platform" AND name MATCHES "${_TL_OS_HEADERS}"
               AND NOT (_TL_AREA_${t} STREQUAL "sleep-helper" AND name MATCHES "${_TL_SLEEP_HELPER_HEADERS}"))
          list(APPEND found "${t}: ${where} includes <${name}>, which only the platform layer may use")
        endif()
      endif()
    endforeach()
  endwhile()
  set(${errors_var} ${${errors_var}} ${found} PARENT_SCOPE)
  set(${files_var} ${${files_var}} ${seen} PARENT_SCOPE)
endfunction()

# Scans every target of the manifest; fails with the list of violations.
# <scanned> receives every file read, for the build-time re-check.
function(tarnwick_scan_layer_includes manifest scanned)
  include("${manifest}")
  set(violations "")
  set(files "")
  foreach(t IN LISTS _TL_TARGETS)
    _tl_scan_target(${t} violations files)
  endforeach()
  if(violations)
    list(REMOVE_DUPLICATES violations)
    list(JOIN violations "\n  " text)
    message(FATAL_ERROR "Layer check: includes that cross the allowed edges:\n  ${text}\n")
  endif()
  list(REMOVE_DUPLICATES files)
  set(${scanned} ${files} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED TARNWICK_LAYER_MANIFEST)
  tarnwick_scan_layer_includes("${TARNWICK_LAYER_MANIFEST}" _unused)
  if(DEFINED TARNWICK_LAYER_STAMP)
    file(TOUCH "${TARNWICK_LAYER_STAMP}")
  endif()
endif()
