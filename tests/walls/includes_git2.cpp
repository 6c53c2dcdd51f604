// Compiled with a layer's own include path by the Walls tests: the include below must meet the wall's
// header (cmake/walls/git2.h) and fail, never libgit2's.
#include <git2.h>
