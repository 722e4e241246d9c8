# ZORVANE_REVISION: the commit the binary is built from, which `zorvane --version` shows. It is
# read from git when CMake configures the build, and the configuration runs again once HEAD or
# its branch moves (a commit, a checkout), so the binary never shows a stale one. Outside a git
# checkout, or without git, it is "unknown"; -DZORVANE_REVISION=... sets it, for example for a
# build from a source archive.
if(NOT DEFINED ZORVANE_REVISION)
  set(ZORVANE_REVISION unknown)
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} rev-parse --short=12 HEAD
                    RESULT_VARIABLE git_status OUTPUT_VARIABLE git_revision ERROR_QUIET
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(git_status EQUAL 0 AND git_revision MATCHES "^[0-9a-f]+$")
      set(ZORVANE_REVISION ${git_revision})
      execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} rev-parse
                              --symbolic-full-name HEAD
                      OUTPUT_VARIABLE git_ref ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
      foreach(name HEAD ${git_ref} packed-refs)
        execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} rev-parse --git-path
                                ${name}
                        OUTPUT_VARIABLE git_file ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
        if(git_file AND NOT IS_ABSOLUTE "${git_file}")
          set(git_file ${PROJECT_SOURCE_DIR}/${git_file})
        endif()
        if(git_file AND EXISTS "${git_file}")
          set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${git_file})
        endif()
      endforeach()
    endif()
  endif()
endif()
message(STATUS "zorvane ${ZORVANE_VERSION}, revision ${ZORVANE_REVISION}")
