# add_installer(NAME <target> BUNDLE <file> URL <url> [AGENT <file>] OUTPUT <file>)
#
# Declares a shipped installer: OUTPUT is built from the `bootstrap` target's
# executable by tools/make-installer, and the target NAME (part of ALL) builds
# it. Relative BUNDLE and AGENT paths count from the calling source directory,
# a relative OUTPUT from the calling binary directory. SOURCE_DATE_EPOCH in the
# build's environment makes the result reproducible.

# Inside a function CMAKE_CURRENT_LIST_DIR names the caller's directory, so the
# tool's place is fixed here, when this file is included.
get_filename_component(QZ_MAKE_INSTALLER "${CMAKE_CURRENT_LIST_DIR}/../tools/make-installer"
    ABSOLUTE)

function(add_installer)
    cmake_parse_arguments(PARSE_ARGV 0 ARG "" "NAME;BUNDLE;URL;AGENT;OUTPUT" "")
    if(ARG_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "add_installer: unexpected arguments: ${ARG_UNPARSED_ARGUMENTS}")
    endif()
    foreach(required NAME BUNDLE URL OUTPUT)
        if(NOT ARG_${required})
            message(FATAL_ERROR "add_installer: ${required} is required")
        endif()
    endforeach()

    get_filename_component(bundle "${ARG_BUNDLE}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    get_filename_component(output "${ARG_OUTPUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
    set(agent_arguments "")
    set(agent_dependency "")
    if(ARG_AGENT)
        get_filename_component(agent_dependency "${ARG_AGENT}" ABSOLUTE
            BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
        set(agent_arguments --agent "${agent_dependency}")
    endif()

    add_custom_command(
        OUTPUT "${output}"
        COMMAND "${QZ_MAKE_INSTALLER}"
            --bootstrap "$<TARGET_FILE:bootstrap>"
            --bundle "${bundle}"
            --url "${ARG_URL}"
            ${agent_arguments}
            --output "${output}"
        DEPENDS bootstrap "${bundle}" ${agent_dependency} "${QZ_MAKE_INSTALLER}"
        COMMENT "Building installer ${ARG_OUTPUT}"
        VERBATIM)
    add_custom_target(${ARG_NAME} ALL DEPENDS "${output}")
endfunction()
