// Two libraries for the loader's tests: one that another needs, kept where
// the loader does not look, so that loading the other fails for want of it.
extern "C" {
#ifdef CL_NEEDED
int cl_needed() { return 1; }
#else
int cl_needed();
int cl_needs() { return cl_needed() + 1; }
#endif
}
