# add_resource_library (TARGET ROOT FOLDER FILES PATH...): a static library that holds each file under
# FOLDER, embedded at build time, and a header resources.h that declares each one's text as
# rsahex::resources::NAME, NAME being its path in lower camel case without its extension
# (pages/sign-in.mustache is pagesSignIn). A name the code uses that no file gives fails the build; an
# edited file rebuilds its own source alone, and the programs that link the library are linked again.
# SPDX-License-Identifier: AGPL-3.0-or-later
function (add_resource_library target)
    cmake_parse_arguments (PARSE_ARGV 1 arg "" "ROOT" "FILES")
    set (generated "${CMAKE_CURRENT_BINARY_DIR}/${target}")
    set (script "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/embed_resource.cmake")
    set (sources)
    set (names)
    set (declarations)

    foreach (path IN LISTS arg_FILES)
        string (REGEX REPLACE "\\.[^./]*$" "" stem "${path}")
        string (REGEX MATCHALL "[A-Za-z0-9]+" words "${stem}")
        set (name)

        foreach (word IN LISTS words)
            if ("${name}" STREQUAL "")
                string (TOLOWER "${word}" name)
            else ()
                string (SUBSTRING "${word}" 0 1 first)
                string (SUBSTRING "${word}" 1 -1 rest)
                string (TOUPPER "${first}" first)
                string (APPEND name "${first}${rest}")
            endif ()
        endforeach ()

        if (NOT EXISTS "${arg_ROOT}/${path}" OR NOT name MATCHES "^[a-z]" OR name IN_LIST names)
            message (FATAL_ERROR "resource ${path}: no such file, or '${name}' is no C++ name or another file's")
        endif ()

        list (APPEND names "${name}")
        string (APPEND declarations "extern const std::string_view ${name}; // ${path}\n")
        set (source "${generated}/${name}.cpp")
        file (RELATIVE_PATH shown "${PROJECT_SOURCE_DIR}" "${arg_ROOT}/${path}")
        add_custom_command (OUTPUT "${source}"
                            COMMAND "${CMAKE_COMMAND}" "-DINPUT=${arg_ROOT}/${path}" "-DOUTPUT=${source}"
                                    "-DNAME=${name}" "-DSOURCE=${shown}" -P "${script}"
                            DEPENDS "${arg_ROOT}/${path}" "${script}"
                            COMMENT "Embedding ${shown}"
                            VERBATIM)
        list (APPEND sources "${source}")
    endforeach ()

    # Written only when the list of files changes, so that an edited file recompiles no code that reads it.
    file (CONFIGURE OUTPUT "${generated}/resources.h"
          CONTENT "// The texts of the files under resources/, embedded at build time (cmake/resources.cmake).
#pragma once

#include <string_view>

namespace rsahex::resources
{
@declarations@} // namespace rsahex::resources
"
          @ONLY)
    add_library (${target} STATIC ${sources})
    target_include_directories (${target} PUBLIC "${generated}")
endfunction ()
