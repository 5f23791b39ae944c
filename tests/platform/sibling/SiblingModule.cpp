// A tiny shared object that the module-loading test finds beside the test program.
extern "C" __attribute__((visibility("default"))) int ImTestSiblingAnswer() { return 42; }
