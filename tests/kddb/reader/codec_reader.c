/* SQLite built with the AES-128 page codec, driven from the command line for the database tests:
 *   codec_reader URI SQL...
 * opens the database named by the URI (its parameters choose the cipher and give the key), runs
 * each statement and prints every row on a line of its own, the columns joined by '|', or the
 * line "error: <message>" for a statement that fails. Exit status 1 when the file cannot be
 * opened. */
#include <stdio.h>

#include "sqlite3.h"

static int printRow(void* unused, int n, char** values, char** names) {
    (void)unused;
    (void)names;
    for (int i = 0; i < n; ++i)
        printf("%s%s", i ? "|" : "", values[i] ? values[i] : "NULL");
    printf("\n");
    return 0;
}

int main(int argc, char** argv) {
    sqlite3* db = NULL;
    if (argc < 2) {
        fprintf(stderr, "usage: codec_reader URI SQL...\n");
        return 2;
    }
    if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI, NULL) != SQLITE_OK) {
        fprintf(stderr, "open: %s\n", db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        return 1;
    }
    for (int i = 2; i < argc; ++i) {
        char* error = NULL;
        if (sqlite3_exec(db, argv[i], printRow, NULL, &error) != SQLITE_OK) {
            printf("error: %s\n", error ? error : "?");
            sqlite3_free(error);
        }
    }
    fflush(stdout);
    sqlite3_close(db);
    return 0;
}
