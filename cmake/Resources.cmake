# Embedded resources: each program carries a resource table (type, name or
# number, language, bytes), generated at build time into a C++ source that
# the program is linked with; platform/rtl/Resources.h reads it back.
set(QUORVEL_RESOURCES_DIR ${CMAKE_CURRENT_LIST_DIR}/../resources)
cmake_path(NORMAL_PATH QUORVEL_RESOURCES_DIR)

# quorvel_embed_resources(<target> ENTRIES "TYPE:NAME:LANGUAGE:PATH" ...)
#   TYPE      MANIFEST (24), RCDATA (10), VERSION (16), ICONGROUP (14, with its
#             images as type 3), a number, or a name
#   NAME      a number or a name (stored upper-case)
#   LANGUAGE  a language id (0 neutral, 1033 U.S. English, 1036 French,
#             2052 simplified Chinese)
#   PATH      the source file, relative to the calling CMakeLists.txt unless
#             absolute: a .ver file for VERSION, a .icons list of PNGs for
#             ICONGROUP, a .dfm form (compiled to "TPF0") or any file for RCDATA
# Entries keep their order in the table. Once per target.
function(quorvel_embed_resources target)
  cmake_parse_arguments(A "" "" "ENTRIES" ${ARGN})
  get_target_property(done ${target} QUORVEL_RESOURCES_EMBEDDED)
  if(done)
    message(FATAL_ERROR "quorvel_embed_resources: ${target} has its resources already")
  endif()
  set_target_properties(${target} PROPERTIES QUORVEL_RESOURCES_EMBEDDED ON)
  set(entries "")
  set(inputs "")
  foreach(entry IN LISTS A_ENTRIES)
    if(NOT entry MATCHES "^([^:]+):([^:]+):([0-9]+):(.+)$")
      message(FATAL_ERROR "quorvel_embed_resources: '${entry}' is not TYPE:NAME:LANGUAGE:PATH")
    endif()
    set(type ${CMAKE_MATCH_1})
    set(name ${CMAKE_MATCH_2})
    set(language ${CMAKE_MATCH_3})
    cmake_path(ABSOLUTE_PATH CMAKE_MATCH_4 BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE path)
    if(NOT EXISTS ${path})
      message(FATAL_ERROR "quorvel_embed_resources: no file ${path}")
    endif()
    list(APPEND entries "${type}:${name}:${language}:${path}")
    list(APPEND inputs ${path})
    string(TOUPPER "${type}" upperType)
    if(upperType STREQUAL "ICONGROUP")
      # The images named in the list are inputs too.
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
      cmake_path(GET path PARENT_PATH dir)
      file(STRINGS ${path} lines)
      foreach(line IN LISTS lines)
        string(STRIP "${line}" line)
        if(line STREQUAL "" OR line MATCHES "^#")
          continue()
        endif()
        list(APPEND inputs ${dir}/${line})
      endforeach()
    endif()
  endforeach()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND quorvel_rcgen --output ${out} ${entries}
    DEPENDS quorvel_rcgen ${inputs}
    COMMENT "Compiling the resources of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()

# The resources of each deliverable, by program name:
#   quorvel_program_resources(<target> <program>)
# with <program> one of QuorvelConsole, QuorvelConsole32, QuorvelConsoleClassic,
# QuorvelGui, QuorvelGui32.
function(quorvel_program_resources target program)
  set(r ${QUORVEL_RESOURCES_DIR})
  set(ordinary "MANIFEST:1:1033:${r}/manifests/Ordinary.manifest")
  set(administrator "MANIFEST:1:1036:${r}/manifests/Administrator.manifest")
  set(icon "ICONGROUP:MAINICON:2052:${r}/icons/MainIcon.icons")
  set(classicIcon "ICONGROUP:MAINICON:2052:${r}/icons/MainIconClassic.icons")
  set(webModule "RCDATA:TWEBMODULE1:0:${r}/forms/TWebModule1.dfm")
  set(form "RCDATA:TFORM4:0:${r}/forms/TForm4.dfm")
  if(program STREQUAL "QuorvelConsole")
    set(entries ${ordinary} ${administrator} "VERSION:1:1033:${r}/version/QuorvelConsole.ver" ${webModule})
  elseif(program STREQUAL "QuorvelConsole32")
    set(entries ${administrator} ${icon} ${webModule})
  elseif(program STREQUAL "QuorvelConsoleClassic")
    set(entries ${classicIcon} ${webModule})
  elseif(program STREQUAL "QuorvelGui")
    set(entries ${ordinary} "VERSION:1:1033:${r}/version/QuorvelGui.ver" ${webModule} ${form})
  elseif(program STREQUAL "QuorvelGui32")
    set(entries ${icon} ${webModule} ${form})
  else()
    message(FATAL_ERROR "quorvel_program_resources: unknown program ${program}")
  endif()
  quorvel_embed_resources(${target} ENTRIES ${entries})
endfunction()
