# rsahex's JUCE module for a product's own CMake project: after find_package (rsahex), link
# rsahex::unlocking to a juce_add_gui_app or juce_add_plugin target, given NEEDS_CURL TRUE.
# SPDX-License-Identifier: AGPL-3.0-or-later
if (TARGET rsahex::unlocking)
    return ()
endif ()

if (NOT COMMAND juce_add_module)
    find_package (JUCE CONFIG REQUIRED)
endif ()

# JUCE's HTTP client on Linux is curl's: its own code sends a body the server cannot read.
find_package (CURL REQUIRED)

get_filename_component (_rsahex_modules "${CMAKE_CURRENT_LIST_DIR}/../modules" ABSOLUTE)
juce_add_module ("${_rsahex_modules}/rsahex_unlocking")
target_link_libraries (rsahex_unlocking INTERFACE CURL::libcurl)
add_library (rsahex::unlocking ALIAS rsahex_unlocking)
unset (_rsahex_modules)
