# Run at build time (cmake -P), so the commit is the one being built and not
# the one checked out when CMake last configured. Writes OUTPUT, a header
# defining QZ_SOURCE_COMMIT, and touches it only when the text changes, so an
# unchanged tree relinks nothing.
#
# COMMIT, when not empty, is taken as it is: a build from a source archive or
# inside a system without git names its commit that way (-DQZ_SOURCE_COMMIT=).
# Otherwise git is asked; a tree with uncommitted changes gets "-dirty", and a
# tree git does not know gets "unknown".

if(NOT COMMIT)
    set(COMMIT unknown)
    execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse --verify HEAD
        OUTPUT_VARIABLE head RESULT_VARIABLE failed
        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT failed)
        set(COMMIT "${head}")
        # No optional locks: a build must never hold up the developer's git.
        execute_process(
            COMMAND git --no-optional-locks -C "${SOURCE_DIR}" status --porcelain
                --untracked-files=no
            OUTPUT_VARIABLE changes RESULT_VARIABLE failed ERROR_QUIET)
        if(failed OR NOT changes STREQUAL "")
            string(APPEND COMMIT "-dirty")
        endif()
    endif()
endif()
if(NOT COMMIT MATCHES "^[A-Za-z0-9._-]+$")
    message(FATAL_ERROR "QZ_SOURCE_COMMIT may hold only letters, digits, '.', '_' and '-': ${COMMIT}")
endif()

file(WRITE "${OUTPUT}.new" "#define QZ_SOURCE_COMMIT \"${COMMIT}\"\n")
execute_process(COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${OUTPUT}.new" "${OUTPUT}")
file(REMOVE "${OUTPUT}.new")
