# Run by CPack before it packs the .deb: what only the Debian package holds, beside what cmake --install puts
# under its prefix: the service's settings, a conffile in /etc, and the Debian changelog and the man pages,
# gzipped as Debian has them.
# SPDX-License-Identifier: AGPL-3.0-or-later
set (root "${CPACK_TEMPORARY_DIRECTORY}")
set (source "${CPACK_RSAHEX_SOURCE_DIR}")

file (MAKE_DIRECTORY "${root}/etc/default" "${root}/usr/share/doc/rsahex")
file (COPY_FILE "${source}/packaging/rsahex-unlockd.default" "${root}/etc/default/rsahex-unlockd")
execute_process (COMMAND gzip -9nc "${source}/packaging/changelog"
                 OUTPUT_FILE "${root}/usr/share/doc/rsahex/changelog.gz" RESULT_VARIABLE failed)
if (failed)
    message (FATAL_ERROR "gzip of the changelog failed")
endif ()
file (CHMOD "${root}/etc/default/rsahex-unlockd" "${root}/usr/share/doc/rsahex/changelog.gz" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

file (GLOB pages "${root}/usr/share/man/man*/*.[0-9]")
foreach (page ${pages})
    execute_process (COMMAND gzip -9n "${page}" RESULT_VARIABLE failed)
    if (failed)
        message (FATAL_ERROR "gzip of ${page} failed")
    endif ()
endforeach ()
