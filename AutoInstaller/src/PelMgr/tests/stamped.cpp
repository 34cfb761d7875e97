// A library with a version stamp (2.5.0.1), for the update-list version rules.
extern "C" __attribute__((visibility("default"))) int PelMgrStamped() { return 1; }
