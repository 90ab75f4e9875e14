/* A program outside the tree that links the installed library: it asks with
   a command line that selects no mode (answer 4, no server needed) and with
   a buffer a byte short (refused, -1). Prints "consumer ok" when both are
   as the header says; exit 1 otherwise. */
#include <norvane/check.h>
#include <stdio.h>

int main(void) {
  char hash[NORVANE_CHECK_HASH_SIZE] = "stale";
  const int no_mode = norvane_check_version("updater.exe -language en", hash, sizeof hash);
  const int short_buffer =
      norvane_check_version("updater.exe -language en -check", hash, NORVANE_CHECK_HASH_SIZE - 1);
  if (no_mode != NORVANE_CHECK_NOT_STARTED || hash[0] != '\0' ||
      short_buffer != NORVANE_CHECK_BAD_ARGUMENT) {
    printf("consumer: answers %d and %d, hash '%s'\n", no_mode, short_buffer, hash);
    return 1;
  }
  norvane_cancel_check();
  printf("consumer ok\n");
  return 0;
}
