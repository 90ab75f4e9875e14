/* The launcher's version check as a plain C interface, for programs in any
   language or built with any compiler: exported from libupdater.so (Linux)
   and updater.dll (Windows) beside the C++ CheckVersion/CancelCheckVersion.

   Link: -lupdater (pkg-config norvane; CMake: find_package(Norvane) and the
   target Norvane::updater). No C++ type crosses this interface, and no
   C++ exception leaves it; the functions use the platform's default C
   calling convention (cdecl on 32-bit Windows).

   Threads: norvane_check_version blocks the calling thread for the whole
   check (a few seconds against a reachable server; while the server cannot
   be reached, until its retries are spent). Only one check runs at a time in
   a process: a call while another check runs returns NORVANE_CHECK_BUSY and
   leaves the running one alone. norvane_cancel_check may be called from any
   thread at any time.

   Files: the check reads the installation relative to the process's current
   directory, so call it from the game's installation directory. It writes
   updater.log, norvane.hashcache and the other files the launcher's check
   mode writes there, takes the launcher's single-instance lock for its run
   (waiting up to about 10 s while a launcher holds it, then answering
   NORVANE_CHECK_NOT_STARTED), and reads http_proxy like the launcher. It never downloads packets and
   never starts a program. */
#ifndef NORVANE_CHECK_H_
#define NORVANE_CHECK_H_

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The answers of norvane_check_version. 0 to 5 are the exit codes of the
   launcher's check mode (-check) for the same installation; negative values
   are calls the library refused without checking anything. */
enum norvane_check_status {
  NORVANE_CHECK_UP_TO_DATE = 0,    /* current: the version hash is in `hash` */
  NORVANE_CHECK_NEW_PACKETS = 1,   /* update packets are waiting */
  NORVANE_CHECK_ENDED = 2,         /* any other end: a refused version file, a
                                      cancelled check, an unknown answer */
  NORVANE_CHECK_OFFLINE = 3,       /* the update servers cannot be reached */
  NORVANE_CHECK_NOT_STARTED = 4,   /* bad or incomplete options, another
                                      instance running, a tool mode selected */
  NORVANE_CHECK_NEW_LAUNCHER = 5,  /* a new launcher is published */
  NORVANE_CHECK_BAD_ARGUMENT = -1, /* command_line or hash null, or hash_size
                                      below NORVANE_CHECK_HASH_SIZE */
  NORVANE_CHECK_BUSY = -2          /* another check runs in this process */
};

/* Bytes that hold every version hash: 32 hexadecimal digits and the NUL. */
#define NORVANE_CHECK_HASH_SIZE 33

/* Asks the update server whether the installation in the current directory
   is current. `command_line` has the launcher's form and is only read during
   the call: the path of the launcher program (its file name must be
   updater.exe, or the name given with -updater), then -language, -edition,
   -endowment and -check; for example
     "/games/demo/updater.exe -language en -edition demo -endowment base -check".
   `hash` is a buffer of `hash_size` bytes, at least NORVANE_CHECK_HASH_SIZE,
   owned by the caller. On NORVANE_CHECK_UP_TO_DATE it receives the version
   hash of the newest release, NUL-terminated; on every other answer, the
   bad arguments included, it receives the empty string wherever hash is not
   null and hash_size is not 0. Returns a value of enum norvane_check_status. */
int norvane_check_version(const char* command_line, char* hash, size_t hash_size);

/* Asks a running check to stop; it returns within about 100 ms with the
   status reached so far (usually NORVANE_CHECK_ENDED). Without a running
   check it does nothing but write "cancel" to updater.log in the current
   directory: a cancel never reaches a check that starts later. */
void norvane_cancel_check(void);

#ifdef __cplusplus
}
#endif

#endif /* NORVANE_CHECK_H_ */
