# add_installer(NAME <target> BUNDLE <file> URL <url> [AGENT <file>] OUTPUT <file>)
#
# Declares a shipped installer: OUTPUT is built from the `bootstrap` target's
# executable by tools/make-installer, and the target NAME (part of ALL) builds
# it. Relative BUNDLE and AGENT paths count from the calling source directory,
# a relative OUTPUT from the calling binary directory. SOURCE_DATE_EPOCH in the
# build's environment makes the result reproducible.

# Inside a function CMAKE_CURRENT_LIST_DIR names the caller's directory, so the
# tool's place is fixed here, when this file is included. A global property,
# not a variable, because the including directory may be a subdirectory of
# the one that calls add_installer().
get_filename_component(make_installer "${CMAKE_CURRENT_LIST_DIR}/../tools/make-installer" ABSOLUTE)
set_property(GLOBAL PROPERTY QZ_MAKE_INSTALLER "${make_installer}")
unset(make_installer)

function(add_installer)
    cmake_parse_arguments(PARSE_ARGV 0 ARG "" "NAME;BUNDLE;URL;AGENT;OUTPUT" "")
    get_property(make_installer GLOBAL PROPERTY QZ_MAKE_INSTALLER)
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
    get_filename_component(output_directory "${output}" DIRECTORY)
    set(agent_arguments "")
    set(agent "")
    if(ARG_AGENT)
        get_filename_component(agent "${ARG_AGENT}" ABSOLUTE
            BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
        set(agent_arguments --agent "${agent}")
    endif()

    add_custom_command(
        OUTPUT "${output}"
        COMMAND "${CMAKE_COMMAND}" -E make_directory "${output_directory}"
        COMMAND "${make_installer}"
            --bootstrap "$<TARGET_FILE:bootstrap>"
            --bundle "${bundle}"
            --url "${ARG_URL}"
            ${agent_arguments}
            --output "${output}"
        DEPENDS bootstrap "${bundle}" ${agent} "${make_installer}"
        COMMENT "Building installer ${ARG_OUTPUT}"
        VERBATIM)
    add_custom_target(${ARG_NAME} ALL DEPENDS "${output}")
endfunction()
