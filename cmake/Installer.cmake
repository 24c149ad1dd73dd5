# add_installer(NAME <target> BUNDLE <file> URL <url> OUTPUT <file>
#               [AGENT <file>] [AGENT_PUBLIC_KEY <file> [AGENT_SIGNATURE <file>]]
#               [BOOTSTRAP <file-or-target>])
#
# Declares a shipped installer: OUTPUT is built by tools/make-installer, and
# the target NAME (part of ALL) builds it. Works from any project once this
# file is include()d; nothing else of this source tree is needed but the tool
# and the sources of its helper, make-installer-tool, which the tool builds in
# this tree's build/ when it is missing there.
#
# BOOTSTRAP names the bootstrap to ship: a target (an executable, defined
# before this call) or a file. Without it, the portable bootstrap of this
# source tree (build-portable/bootstrap, made by scripts/build-portable) is
# shipped; if there is none, configuration stops and says to pass BOOTSTRAP.
# The development build's `bootstrap` target is never taken silently: it is
# linked against the build machine's libcurl and may not start elsewhere.
#
# Relative BUNDLE, AGENT, AGENT_PUBLIC_KEY, AGENT_SIGNATURE and BOOTSTRAP files count from the
# calling source directory, a relative OUTPUT from the calling binary
# directory. SOURCE_DATE_EPOCH in the build's environment makes the result
# reproducible.

# Inside a function CMAKE_CURRENT_LIST_DIR names the caller's directory, so the
# tool's place is fixed here, when this file is included. A global property,
# not a variable, because the including directory may be a subdirectory of
# the one that calls add_installer().
get_filename_component(qz_installer_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set_property(GLOBAL PROPERTY QZ_MAKE_INSTALLER "${qz_installer_root}/tools/make-installer")
set_property(GLOBAL PROPERTY QZ_PORTABLE_BOOTSTRAP "${qz_installer_root}/build-portable/bootstrap")
unset(qz_installer_root)

function(add_installer)
    cmake_parse_arguments(PARSE_ARGV 0 ARG ""
        "NAME;BUNDLE;URL;AGENT;AGENT_PUBLIC_KEY;AGENT_SIGNATURE;OUTPUT;BOOTSTRAP" "")
    get_property(make_installer GLOBAL PROPERTY QZ_MAKE_INSTALLER)
    get_property(portable_bootstrap GLOBAL PROPERTY QZ_PORTABLE_BOOTSTRAP)
    if(ARG_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "add_installer: unexpected arguments: ${ARG_UNPARSED_ARGUMENTS}")
    endif()
    foreach(required NAME BUNDLE URL OUTPUT)
        if(NOT ARG_${required})
            message(FATAL_ERROR "add_installer: ${required} is required")
        endif()
    endforeach()

    if(NOT DEFINED ARG_BOOTSTRAP)
        if(NOT EXISTS "${portable_bootstrap}")
            message(FATAL_ERROR
                "add_installer(${ARG_NAME}): no portable bootstrap at ${portable_bootstrap} "
                "(scripts/build-portable makes one); pass BOOTSTRAP <file or target>")
        endif()
        set(bootstrap "${portable_bootstrap}")
        set(bootstrap_dependency "${portable_bootstrap}")
    elseif(TARGET "${ARG_BOOTSTRAP}")
        set(bootstrap "$<TARGET_FILE:${ARG_BOOTSTRAP}>")
        set(bootstrap_dependency "${ARG_BOOTSTRAP}")
    else()
        get_filename_component(bootstrap "${ARG_BOOTSTRAP}" ABSOLUTE
            BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
        if(NOT EXISTS "${bootstrap}" OR IS_DIRECTORY "${bootstrap}")
            message(FATAL_ERROR
                "add_installer(${ARG_NAME}): BOOTSTRAP ${ARG_BOOTSTRAP} is neither a target "
                "defined before this call nor an existing file")
        endif()
        set(bootstrap_dependency "${bootstrap}")
    endif()

    get_filename_component(bundle "${ARG_BUNDLE}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    get_filename_component(output "${ARG_OUTPUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
    get_filename_component(output_directory "${output}" DIRECTORY)
    set(optional_arguments "")
    set(optional_inputs "")
    foreach(input AGENT AGENT_PUBLIC_KEY AGENT_SIGNATURE)
        if(ARG_${input})
            get_filename_component(path "${ARG_${input}}" ABSOLUTE
                BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
            string(TOLOWER "--${input}" option)
            string(REPLACE "_" "-" option "${option}")
            list(APPEND optional_arguments "${option}" "${path}")
            list(APPEND optional_inputs "${path}")
        endif()
    endforeach()

    add_custom_command(
        OUTPUT "${output}"
        COMMAND "${CMAKE_COMMAND}" -E make_directory "${output_directory}"
        COMMAND "${make_installer}"
            --bootstrap "${bootstrap}"
            --bundle "${bundle}"
            --url "${ARG_URL}"
            ${optional_arguments}
            --output "${output}"
        DEPENDS "${bootstrap_dependency}" "${bundle}" ${optional_inputs} "${make_installer}"
        COMMENT "Building installer ${ARG_OUTPUT}"
        VERBATIM)
    add_custom_target(${ARG_NAME} ALL DEPENDS "${output}")
endfunction()
