# The HTTP layer knows nothing of the application: every file of src/http includes, in quotes, only
# files of src/http, and its library links no library of this project. The build includes this file
# and stops at configuring on a fault; a test runs it as cmake -P.
# SPDX-License-Identifier: AGPL-3.0-or-later
cmake_policy (SET CMP0057 NEW)
get_filename_component (rsahex_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
file (GLOB rsahex_http_files RELATIVE "${rsahex_root}/src/http" "${rsahex_root}/src/http/*")
set (rsahex_http_faults "")

foreach (name IN LISTS rsahex_http_files)
    file (STRINGS "${rsahex_root}/src/http/${name}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")

    foreach (line IN LISTS lines)
        string (REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" included "${line}")

        if (NOT included IN_LIST rsahex_http_files)
            list (APPEND rsahex_http_faults "src/http/${name} includes \"${included}\", which is not of src/http")
        endif ()
    endforeach ()
endforeach ()

if (rsahex_http_faults)
    list (JOIN rsahex_http_faults "\n" text)
    message (FATAL_ERROR "the HTTP layer reaches outside itself:\n${text}")
endif ()

# The links are known once the whole project is read.
function (rsahex_check_http_links)
    get_target_property (links rsahex_http LINK_LIBRARIES)

    foreach (link IN LISTS links)
        if (TARGET "${link}" AND link MATCHES "^rsahex")
            message (FATAL_ERROR "rsahex_http links ${link}: the HTTP layer links no library of this project")
        endif ()
    endforeach ()
endfunction ()

if (NOT CMAKE_SCRIPT_MODE_FILE)
    cmake_language (DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL rsahex_check_http_links)
endif ()
