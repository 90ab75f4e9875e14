/* Preloaded into the install child of `engine_install_bench flush`: fsync and
 * fdatasync return at once, so that the same binary shows what its flushes
 * cost. Never linked into anything else. */
int fsync(int fd) {
  (void)fd;
  return 0;
}
int fdatasync(int fd) {
  (void)fd;
  return 0;
}
