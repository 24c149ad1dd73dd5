# Run as a test (cmake -P): fails when a file under SOURCE_DIR/src includes a
# header of a layer above its own, so that the code keeps reading top-down.
# Layers from the top: bootstrap (the run's sequence), agent, then download
# and payload side by side (neither includes the other), then zip (the ZIP
# format: reading and unpacking archives), then host. Every
# layer may include the ground floor directly in src/: installer_names.h,
# the shared names, report.h, the message sink, and shown_text.h, how text
# from outside is shown; they include only each other. A header named without a folder that is not in src/ is generated
# into the build (source_commit.h).

cmake_minimum_required(VERSION 3.16)

set(rank_bootstrap 5)
set(rank_agent 4)
set(rank_download 3)
set(rank_payload 3)
set(rank_zip 2)
set(rank_host 1)

# The folder of `path` (relative to src/), or "" for a file directly in src/.
function(folder_of path result)
    string(FIND "${path}" "/" slash)
    if(slash EQUAL -1)
        set(${result} "" PARENT_SCOPE)
    else()
        string(SUBSTRING "${path}" 0 ${slash} folder)
        set(${result} "${folder}" PARENT_SCOPE)
    endif()
endfunction()

file(GLOB_RECURSE sources "${SOURCE_DIR}/src/*.h" "${SOURCE_DIR}/src/*.cpp")
set(faults 0)
foreach(source ${sources})
    file(RELATIVE_PATH relative "${SOURCE_DIR}/src" "${source}")
    folder_of("${relative}" layer)
    file(STRINGS "${source}" lines REGEX "^#include \"")
    foreach(line ${lines})
        string(REGEX REPLACE "^#include \"([^\"]*)\".*" "\\1" header "${line}")
        folder_of("${header}" header_layer)
        if(header_layer STREQUAL "")
            set(allowed TRUE)  # the ground floor, or a generated header
        elseif(layer STREQUAL "")
            set(allowed FALSE)  # the ground floor includes nothing above it
        elseif(header_layer STREQUAL layer)
            set(allowed TRUE)  # the file's own layer
        elseif(DEFINED rank_${layer} AND DEFINED rank_${header_layer}
               AND rank_${header_layer} LESS rank_${layer})
            set(allowed TRUE)
        else()
            set(allowed FALSE)
        endif()
        if(NOT allowed)
            message(SEND_ERROR "src/${relative} includes \"${header}\", which is not below it")
            math(EXPR faults "${faults} + 1")
        endif()
    endforeach()
endforeach()
if(faults GREATER 0)
    message(FATAL_ERROR "${faults} include(s) point up or sideways")
endif()
