# Writes one file under resources/ as C++ source: its bytes and a std::string_view on them, named as
# resources.h declares. Run by add_resource_library (resources.cmake) as
#   cmake -DINPUT=FILE -DOUTPUT=CPP -DNAME=SYMBOL -DSOURCE=SHOWN_PATH -P embed_resource.cmake
# SPDX-License-Identifier: AGPL-3.0-or-later
file (READ "${INPUT}" hex HEX)

# 32 bytes a line, each byte an escape, so that no byte needs quoting and none can end the literal.
string (REPEAT ".." 32 line)
string (REGEX REPLACE "(${line})" "\\1\n" hex "${hex}")
string (REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" hex "${hex}")
string (REGEX REPLACE "\n$" "" hex "${hex}")
string (REPLACE "\n" "\"\n    \"" hex "${hex}")

file (WRITE "${OUTPUT}" "// Made from ${SOURCE} by cmake/embed_resource.cmake: edit that file, not this one.
#include \"resources.h\"

namespace rsahex::resources
{
namespace
{
const char bytes[] =
    \"${hex}\";
}

// Constant-initialised, so that other files' statics may read it.
const std::string_view ${NAME} { bytes, sizeof (bytes) - 1 };
} // namespace rsahex::resources
")
