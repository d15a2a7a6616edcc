/* Preloaded into a program under test: looks into every block it frees for the secrets named in the
 * file $FREED_SECRETS, and appends a line to $FREED_SECRETS_REPORT for each block that still holds one.
 * With $FREED_SECRETS_ABORT set it stops the program there instead, for a debugger to say where. */
// SPDX-License-Identifier: AGPL-3.0-or-later
#define _GNU_SOURCE
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void __libc_free (void* block);
extern void* __libc_malloc (size_t size);

enum
{
    most = 16,
    longest = 512
};

static char secrets[most][longest];
static size_t lengths[most];
static int count = -1;
static int report = -1;

/* Raw system calls and static buffers: the reading must not allocate. */
static void load (void)
{
    const char* names = getenv ("FREED_SECRETS");
    const char* reportPath = getenv ("FREED_SECRETS_REPORT");
    static char text[most * longest];
    int fd;
    ssize_t size;
    char* line;

    count = 0;

    if (names == NULL || reportPath == NULL || (fd = open (names, O_RDONLY)) < 0)
        return;

    size = read (fd, text, sizeof (text) - 1);
    close (fd);
    report = open (reportPath, O_WRONLY | O_CREAT | O_APPEND, 0600);

    for (line = text; size > 0 && line < text + size && count < most;)
    {
        char* end = memchr (line, '\n', (size_t) (text + size - line));
        size_t length = end != NULL ? (size_t) (end - line) : (size_t) (text + size - line);

        if (length > 0 && length < longest)
        {
            memcpy (secrets[count], line, length);
            lengths[count++] = length;
        }

        line += length + 1;
    }
}

static void look (void* block)
{
    size_t size = malloc_usable_size (block);
    int i;

    if (count < 0)
        load();

    for (i = 0; i < count; ++i)
        if (memmem (block, size, secrets[i], lengths[i]) != NULL && report >= 0)
        {
            char line[64];
            int n = 0;
            const char* text = "secret ";

            memcpy (line, text, 7);
            n = 7;
            line[n++] = (char) ('0' + i / 10);
            line[n++] = (char) ('0' + i % 10);
            line[n++] = '\n';
            (void) ! write (report, line, (size_t) n);

            if (getenv ("FREED_SECRETS_ABORT") != NULL)
                abort();
        }
}

void free (void* block)
{
    if (block != NULL)
        look (block);

    __libc_free (block);
}

/* A block that moves is freed inside the allocator, out of sight: it moves here instead. */
void* realloc (void* block, size_t size)
{
    void* moved;
    size_t old;

    if (block == NULL)
        return __libc_malloc (size);

    if (size == 0)
    {
        free (block);
        return NULL;
    }

    old = malloc_usable_size (block);

    if ((moved = __libc_malloc (size)) == NULL)
        return NULL;

    memcpy (moved, block, old < size ? old : size);
    free (block);
    return moved;
}
