# runtime_glob, for every tree of the build and for the fuzz projects that
# build a tree on its own.
include_guard(GLOBAL)

# The files matching each pattern, into VAR, re-globbed when a file is added
# to or removed from a pattern's folder: the folder itself is an input of
# the configure step (its time changes only then). CMake's CONFIGURE_DEPENDS
# instead re-checks every glob at every build, which a dry run (`ninja -n`)
# cannot do and so always reports as "Re-running CMake...": every demo then
# said it was bringing its programs up to date when nothing had changed.
#   runtime_glob(VAR [RELATIVE dir] pattern ...)
function(runtime_glob VAR)
  cmake_parse_arguments(G "" "RELATIVE" "" ${ARGN})
  if(G_RELATIVE)
    file(GLOB found RELATIVE ${G_RELATIVE} ${G_UNPARSED_ARGUMENTS})
  else()
    file(GLOB found ${G_UNPARSED_ARGUMENTS})
  endif()
  foreach(pattern ${G_UNPARSED_ARGUMENTS})
    get_filename_component(folder ${pattern} DIRECTORY)
    set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${folder})
  endforeach()
  set(${VAR} ${found} PARENT_SCOPE)
endfunction()
