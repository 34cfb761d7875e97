// The shared library "ozzoAnteload_r": the engine and its exports come from
// anteload_core, linked whole. Loading does nothing more.
