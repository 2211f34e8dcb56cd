// Address-sanitizer builds: ONNX Runtime keeps a few bytes of its start-up
// state until the process ends; LeakSanitizer reads this list at exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }
