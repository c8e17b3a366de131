// Built-in ThreadSanitizer suppressions of the test binary, for races that ThreadSanitizer cannot
// judge: the gRPC, abseil and protobuf libraries are not instrumented, and their locks (abseil's
// futex-based Mutex) are invisible to it. Only reports that come from those libraries, or from test
// code that the gRPC library runs on its own threads, are suppressed, and leak reports of threads that
// gRPC started; races among the program's own threads are still reported.

extern "C" const char* __tsan_default_suppressions();

extern "C" const char* __tsan_default_suppressions() {
  return
      // A race with an access inside one of the libraries (matched by module name).
      "race:libabsl_\n"
      "race:libgrpc\n"
      "race:libgpr\n"
      "race:libprotobuf\n"
      "race:libupb\n"
      "race:libcares\n"
      "race:libssl\n"
      "race:libcrypto\n"
      // gRPC's own threads, joined only when gRPC shuts down: a child that ends its process with a
      // channel open leaves one that has just finished unjoined, depending on timing.
      "thread:libgpr\n";
}
