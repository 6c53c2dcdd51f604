// Stands first on the include path of the layers above the repository and the transports (app/ and ui/),
// so that any include of libgit2 reached from their sources fails the build: only repo/, transport/ and
// git/ speak libgit2, and the headers the layers above see stay free of it.
#error "src/app/ and src/ui/ must not include libgit2 (<git2.h>): keep libgit2 types in repo/'s private headers"
