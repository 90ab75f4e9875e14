/* An integrator's program in C: asks the launcher's library whether the
   installation in the current directory is current and prints the answer.
     check_client "<launcher command line>"
   prints "status N" and, when N is 0, "hash H"; exit 0 once the call was
   made (the answer is in the output), 2 for a usage error. Compiled as C99
   against the public header only, as a program outside this tree would be. */
#include <norvane/check.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  char hash[NORVANE_CHECK_HASH_SIZE];
  int status;
  if (argc != 2) {
    fprintf(stderr, "usage: check_client \"<launcher command line>\"\n");
    return 2;
  }
  /* A stale value shows whether the library empties the buffer. */
  memset(hash, 'x', sizeof hash);
  status = norvane_check_version(argv[1], hash, sizeof hash);
  printf("status %d\n", status);
  if (status == NORVANE_CHECK_UP_TO_DATE) {
    printf("hash %s\n", hash);
  } else if (hash[0] != '\0') {
    printf("hash buffer not emptied\n");
  }
  return 0;
}
