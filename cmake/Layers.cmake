# The architecture's dependency rule, checked at configure time and again on
# every build (a wrong #include fails the build, not a review):
#
#   core  <-  kit  <-  agents, platform, sleep-helper  <-  app
#
# An area is a top-level folder. A target may link and include only targets of
# its own area or of the areas to its left. Pure targets (every target of core,
# kit, agents and sleep-helper, and those marked with tarnwick_pure_target) use
# no Qt, no FFmpeg and no OS library, directly or through what they link. Only platform/
# includes X11, D-Bus, systemd, Avahi, PulseAudio or BlueZ headers; the one
# exception is sleep-helper's sd-bus (libsystemd), its road to logind.
#
# Each target exports at most one include folder, the folder of its
# CMakeLists.txt. Tests, benchmarks, fuzz targets and test support (targets in
# a tests/ folder or made only of sources from one) are not checked: they may
# reach across layers to observe them.

include("${CMAKE_CURRENT_LIST_DIR}/LayerCheck.cmake")

set(_TL_AREAS core kit agents platform sleep-helper app)
set(_TL_ALLOWED_core core)
set(_TL_ALLOWED_kit core kit)
set(_TL_ALLOWED_agents core kit agents)
set(_TL_ALLOWED_platform core kit platform)
set(_TL_ALLOWED_sleep-helper core kit sleep-helper)
set(_TL_ALLOWED_app core kit agents platform app)
set(_TL_PURE_AREAS core kit agents sleep-helper)
# Libraries a pure target must not reach: Qt, FFmpeg and the OS services.
set(_TL_IMPURE_LIBS "^(Qt[0-9]*::|PkgConfig::(X11|XI|XTST|XRANDR|AVAHI|DBUS|SYSTEMD|PULSE|SECRET|FFMPEG))")

# Marks a target of app/ that must stay free of Qt and the OS.
function(tarnwick_pure_target t)
  set_property(TARGET ${t} PROPERTY TARNWICK_PURE ON)
endfunction()

function(_tl_collect_targets dir out)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _tl_collect_targets("${sub}" more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The link items of <t>, without generator-expression wrappers.
function(_tl_links t out)
  get_target_property(type ${t} TYPE)
  set(items "")
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(direct ${t} LINK_LIBRARIES)
    if(direct)
      list(APPEND items ${direct})
    endif()
  endif()
  get_target_property(iface ${t} INTERFACE_LINK_LIBRARIES)
  if(iface)
    list(APPEND items ${iface})
  endif()
  set(clean "")
  foreach(item IN LISTS items)
    if(item MATCHES "^\\$<LINK_ONLY:([^>]+)>$")
      set(item "${CMAKE_MATCH_1}")
    endif()
    if(NOT item MATCHES "\\$<")
      list(APPEND clean "${item}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES clean)
  set(${out} ${clean} PARENT_SCOPE)
endfunction()

# Every target and library name <t> reaches through its links.
function(_tl_closure t out)
  set(result "")
  _tl_links(${t} queue)
  while(queue)
    list(POP_FRONT queue item)
    if(item IN_LIST result)
      continue()
    endif()
    list(APPEND result "${item}")
    if(TARGET "${item}")
      _tl_links("${item}" more)
      list(APPEND queue ${more})
    endif()
  endwhile()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(_tl_is_checked t out)
  set(${out} OFF PARENT_SCOPE)
  get_target_property(type ${t} TYPE)
  if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
    return()
  endif()
  get_target_property(dir ${t} SOURCE_DIR)
  _tl_area_of("${dir}" area)
  if(NOT area IN_LIST _TL_AREAS)
    return()
  endif()
  _tl_links(${t} links)
  foreach(item IN LISTS links)
    if(item MATCHES "^(GTest::|benchmark::)")
      return()
    endif()
  endforeach()
  # Test support (a library or a helper program kept in a tests/ folder).
  get_target_property(sources ${t} SOURCES)
  set(in_tests ON)
  foreach(src IN LISTS sources)
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY "${dir}" NORMALIZE OUTPUT_VARIABLE path)
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${path}")
    if(NOT rel MATCHES "(^|/)tests/")
      set(in_tests OFF)
    endif()
  endforeach()
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${dir}")
  if(in_tests OR rel MATCHES "(^|/)tests$")
    return()
  endif()
  set(${out} ON PARENT_SCOPE)
endfunction()

# Checks the link edges and include folders now, writes the manifest for the
# include scan, scans, and adds the target `layer_check` that repeats the scan
# whenever a scanned file changes. Call once, after every add_subdirectory.
function(tarnwick_check_layers)
  set(_TL_ROOT "${PROJECT_SOURCE_DIR}")
  _tl_collect_targets("${PROJECT_SOURCE_DIR}" all)
  set(checked "")
  foreach(t IN LISTS all)
    _tl_is_checked(${t} is_checked)
    if(is_checked)
      list(APPEND checked ${t})
    endif()
  endforeach()

  set(errors "")
  set(manifest "set(_TL_ROOT \"${PROJECT_SOURCE_DIR}\")\nset(_TL_TARGETS ${checked})\n")
  foreach(area IN LISTS _TL_AREAS)
    string(APPEND manifest "set(_TL_ALLOWED_${area} ${_TL_ALLOWED_${area}})\n")
  endforeach()
  set(all_dirs "")
  foreach(t IN LISTS checked)
    get_target_property(home ${t} SOURCE_DIR)
    _tl_area_of("${home}" area)
    get_target_property(pure ${t} TARNWICK_PURE)
    if(area IN_LIST _TL_PURE_AREAS OR pure)
      set(pure ON)
    else()
      set(pure OFF)
    endif()
    set(pure_${t} ${pure})
    set(area_${t} ${area})

    # One include folder, its own.
    get_target_property(exported ${t} INTERFACE_INCLUDE_DIRECTORIES)
    if(exported)
      foreach(dir IN LISTS exported)
        if(NOT dir STREQUAL home)
          list(APPEND errors "${t} exports the include folder ${dir}, but a target exports only its own folder (${home})")
        endif()
      endforeach()
      list(APPEND all_dirs ${exported})
    endif()

    # Ownership: the sources, and the header beside each source.
    get_target_property(sources ${t} SOURCES)
    set(abs "")
    foreach(src IN LISTS sources)
      if(src MATCHES "\\$<")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY "${home}" NORMALIZE OUTPUT_VARIABLE path)
      if(NOT path MATCHES "^${PROJECT_SOURCE_DIR}/" OR path MATCHES "^${PROJECT_BINARY_DIR}/")
        continue()
      endif()
      list(APPEND abs "${path}")
      set(owned "${path}")
      if(path MATCHES "^(.*)\\.(cpp|cc|c)$")
        if(EXISTS "${CMAKE_MATCH_1}.h")
          list(APPEND owned "${CMAKE_MATCH_1}.h")
        endif()
      endif()
      foreach(file IN LISTS owned)
        if(DEFINED owner_${file} AND NOT owner_${file} STREQUAL t)
          list(APPEND errors "${file} belongs to both ${owner_${file}} and ${t}")
        endif()
        set(owner_${file} ${t})
        string(APPEND manifest "set(\"_TL_OWNER_${file}\" ${t})\n")
      endforeach()
    endforeach()
    string(APPEND manifest "set(_TL_AREA_${t} ${area})\nset(_TL_PURE_${t} ${pure})\n")
    string(APPEND manifest "set(_TL_SOURCES_${t} \"${abs}\")\n")
  endforeach()
  list(REMOVE_DUPLICATES all_dirs)
  string(APPEND manifest "set(_TL_ALL_DIRS \"${all_dirs}\")\n")

  # Link edges.
  foreach(t IN LISTS checked)
    _tl_links(${t} direct)
    foreach(dep IN LISTS direct)
      if(NOT TARGET "${dep}" OR NOT DEFINED area_${dep})
        continue()
      endif()
      if(NOT area_${dep} IN_LIST _TL_ALLOWED_${area_${t}})
        list(APPEND errors "${t} (${area_${t}}) links ${dep} (${area_${dep}}), which the ${area_${t}} layer may not use")
      endif()
    endforeach()
    _tl_closure(${t} closure)
    set(project_closure "")
    foreach(dep IN LISTS closure)
      if(DEFINED area_${dep})
        list(APPEND project_closure ${dep})
        if(pure_${t} AND NOT pure_${dep})
          list(APPEND errors "${t} must stay free of Qt and the OS, but links ${dep}")
        endif()
      elseif(pure_${t} AND dep MATCHES "${_TL_IMPURE_LIBS}")
        list(APPEND errors "${t} must stay free of Qt and the OS, but links ${dep}")
      endif()
    endforeach()
    if(t IN_LIST project_closure)
      list(APPEND errors "${t} links itself through a cycle")
    endif()
    get_target_property(own ${t} INCLUDE_DIRECTORIES)
    set(dirs "")
    foreach(dir IN LISTS own)
      if(dir AND NOT dir MATCHES "\\$<")
        list(APPEND dirs "${dir}")
      endif()
    endforeach()
    foreach(dep IN LISTS project_closure)
      get_target_property(exported ${dep} INTERFACE_INCLUDE_DIRECTORIES)
      if(exported)
        list(APPEND dirs ${exported})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES dirs)
    string(APPEND manifest "set(_TL_CLOSURE_${t} ${project_closure})\nset(_TL_DIRS_${t} \"${dirs}\")\n")
  endforeach()

  if(errors)
    list(REMOVE_DUPLICATES errors)
    list(JOIN errors "\n  " text)
    message(FATAL_ERROR "Layer check: link edges that break the architecture:\n  ${text}\n")
  endif()

  set(file "${PROJECT_BINARY_DIR}/layers/manifest.cmake")
  file(CONFIGURE OUTPUT "${file}" CONTENT "${manifest}" @ONLY)
  tarnwick_scan_layer_includes("${file}" scanned)

  set(stamp "${PROJECT_BINARY_DIR}/layers/checked.stamp")
  add_custom_command(OUTPUT "${stamp}"
    COMMAND "${CMAKE_COMMAND}" -DTARNWICK_LAYER_MANIFEST=${file} -DTARNWICK_LAYER_STAMP=${stamp}
            -P "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/LayerCheck.cmake"
    DEPENDS ${scanned} "${file}" "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/LayerCheck.cmake"
    COMMENT "Checking the includes against the allowed layer edges"
    VERBATIM)
  add_custom_target(layer_check ALL DEPENDS "${stamp}")
  set_property(GLOBAL PROPERTY TARNWICK_LAYER_TARGETS ${checked})
  foreach(t IN LISTS checked)
    add_dependencies(${t} layer_check)
  endforeach()
endfunction()

# The layer check's own tests: a miniature with one deliberate mistake per
# case, and the real graph with one forbidden include added to a real target.
function(tarnwick_add_layer_tests)
  set(tests "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/tests")
  set(work "${PROJECT_BINARY_DIR}/layers/cases")
  file(MAKE_DIRECTORY "${work}")
  set(cases
    "ok|ok"
    "core_includes_kit|Core: core/ReachesUp.cpp includes \"Kit.h\" from Kit, which Core does not link"
    "kit_includes_app_header|Kit: kit/ReachesIntoApp.cpp includes \"../app/LockControl.h\" from the app layer, which the kit layer may not use"
    "kit_includes_x11|Kit: kit/TalksToX.cpp includes <X11/Xlib.h>, which only the platform layer may use"
    "kit_includes_ffmpeg|Kit: kit/ScalesVideo.cpp includes <libswscale/swscale.h>, but Kit must not use FFmpeg"
    "model_links_ffmpeg|Model must stay free of Qt and the OS, but links PkgConfig::FFMPEG_SWSCALE"
    "lock_includes_ffmpeg|ok"
    "kit_links_platform|Kit \\(kit\\) links Platform \\(platform\\), which the kit layer may not use"
    "model_includes_qt|Model: app/ModelDraws.cpp includes <QWidget>, but Model must not use Qt"
    "model_links_shell|Model must stay free of Qt and the OS, but links Shell"
    "shell_needs_lock|Shell: app/ShellMakesLock.cpp includes \"Lock.h\" from Lock, which Shell does not link"
    "sleep_helper_links_qt|SleepHelper must stay free of Qt and the OS, but links Qt6::Widgets"
    "exports_root|Kit exports the include folder .*/layers, but a target exports only its own folder")
  foreach(entry IN LISTS cases)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 case)
    list(GET parts 1 expect)
    add_test(NAME layer_check.${case}
      COMMAND "${CMAKE_COMMAND}" -DCASE=${case} "-DEXPECT=${expect}" -DWORK=${work}
              -P "${tests}/RunLayerCase.cmake")
  endforeach()
  set(probes
    "TarnwickKit|KitIncludesLockModel|includes \"Lock/LockSession.h\" from TarnwickLockModel, which TarnwickKit does not link"
    "TarnwickLockModel|LockModelIncludesShell|includes \"Settings/AppSettings.h\" from TarnwickApp, which TarnwickLockModel does not link"
    "TarnwickAppModel|AppModelIncludesQt|includes <QWidget>, but TarnwickAppModel must not use Qt"
    "TarnwickApp|ShellIncludesLock|includes \"Lock/LockerController.h\" from TarnwickLock, which TarnwickApp does not link")
  foreach(entry IN LISTS probes)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 target)
    list(GET parts 1 probe)
    list(GET parts 2 expect)
    add_test(NAME layer_check.real.${probe}
      COMMAND "${CMAKE_COMMAND}" -DMANIFEST=${PROJECT_BINARY_DIR}/layers/manifest.cmake
              -DTARGET=${target} -DPROBE=${tests}/probes/${probe}.cpp "-DEXPECT=${expect}" -DWORK=${work}
              -P "${tests}/RunLayerProbe.cmake")
  endforeach()
endfunction()

# Each library must link with nothing but what it declares: one program per
# library takes every object of it (whole archive, so no unused object hides an
# undefined reference) and links only the library's own dependencies.
function(tarnwick_add_link_probes)
  set(main "${PROJECT_BINARY_DIR}/layers/probe_main.cpp")
  file(CONFIGURE OUTPUT "${main}" CONTENT "int main() { return 0; }\n")
  get_property(checked GLOBAL PROPERTY TARNWICK_LAYER_TARGETS)
  add_custom_target(link_probes ALL)
  foreach(t IN LISTS checked)
    get_target_property(type ${t} TYPE)
    if(NOT type STREQUAL "STATIC_LIBRARY")
      continue()
    endif()
    add_executable(link_alone_${t} EXCLUDE_FROM_ALL "${main}")
    target_link_libraries(link_alone_${t} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${t}>")
    add_dependencies(link_probes link_alone_${t})
  endforeach()
endfunction()
