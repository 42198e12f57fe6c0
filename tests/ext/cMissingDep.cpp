// Libraries for the loader's tests: one that another needs, kept where
// the loader does not look, so that loading the other fails for want of it;
// one that needs a symbol nothing defines; and one of no use but to be
// opened, so that it takes the place where an earlier run had another.
extern "C" {
#ifdef CL_NEEDED
int cl_needed() { return 1; }
#elif defined(CL_UNRESOLVED)
int cl_nowhere();
int cl_unresolved() { return cl_nowhere(); }
#elif defined(CL_OTHER)
int cl_other(int x) { return x * 7 + 3; }
int cl_other_more(int x) { return cl_other(x) - 1; }
#else
int cl_needed();
int cl_needs() { return cl_needed() + 1; }
#endif
}
